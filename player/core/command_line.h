// The player's command line: four start parameters (conference_url,
// passwd, uuid, ip_addr), given either as four or five arguments (a fifth
// is ignored) or as one argument that, percent-decoded and cut after its
// first ":", splits at "&" into exactly five fields (the fifth ignored).
// No state; GUI thread for the message box.
#pragma once

#include <QString>
#include <QStringList>

struct StartParams {
  QString conference_url;
  QString passwd;
  QString uuid;
  QString ip_addr;
};

enum class CommandLineResult {
  kOk,
  kWrongCount,     // neither 1 nor 4 or 5 arguments
  kAnalysisError,  // one argument that does not split into five fields
};

// `arguments` without the program name. `params` is filled on kOk only.
CommandLineResult parse_command_line(const QStringList& arguments, StartParams& params);

// The refusal's title and text for a result other than kOk.
QString refusal_title();
QString refusal_text(CommandLineResult result);

// True when the first argument asks for the usage ("--help", "-h").
bool asks_for_usage(int argc, char** argv);
// How the player is started, for standard output.
const char* usage_text();

// Shows `text` (plain) in a modal message box without parent; returns when
// the user has closed it.
void show_message(const QString& title, const QString& text);
// Shows the refusal in such a box (and says it on standard error).
void show_refusal(CommandLineResult result);
