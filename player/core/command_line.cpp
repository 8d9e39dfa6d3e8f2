/*
 * Turns the program's arguments into StartParams, or into a result that says why they were
 * refused, and holds the texts and message boxes for refusal and usage. parse_command_line shows
 * nothing on screen itself; its caller can pass the result to show_refusal, which puts it into
 * words.
 */
#include "player/core/command_line.h"

#include <QByteArray>
#include <QMessageBox>
#include <QRegularExpression>
#include <cstdio>

#include "player/player_log.h"

CommandLineResult parse_command_line(const QStringList& arguments, StartParams& params) {
  if (arguments.size() == 4 || arguments.size() == 5) {
    PLAYER_LOG(1, "main", "command line parameters num is 4");
    params = {arguments[0], arguments[1], arguments[2], arguments[3]};
    return CommandLineResult::kOk;
  }
  if (arguments.size() != 1) {
    PLAYER_LOG(3, "main", "command line parameters' num is not right,argc is %d:",
               static_cast<int>(arguments.size()) + 1);
    return CommandLineResult::kWrongCount;
  }
  // The argument may carry a password: it is not logged whole.
  PLAYER_LOG(1, "main", "command line parameters num is 1 and parameter is:(%d characters)",
             static_cast<int>(arguments[0].size()));
  // Decoding comes before the cut and the split, so an argument whose ':' and '&' are themselves
  // encoded as %3A and %26 still parses; in turn, no field can contain '&'.
  QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(arguments[0].toUtf8()));
  const qsizetype colon = text.indexOf(':');
  // Cut at the first colon alone, so the port colons later in the text survive:
  // "replayer:V2.0/host:80/1" becomes "V2.0/host:80/1".
  if (colon >= 0) text = text.mid(colon + 1);
  static const QRegularExpression ampersand(QStringLiteral("[&]"));
  // Empty parts count: "a&&u&h&x" is five fields with an empty password, where skipping empty
  // parts would leave four and refuse it.
  const QStringList parts = text.split(ampersand, Qt::KeepEmptyParts);
  if (parts.size() != 5) return CommandLineResult::kAnalysisError;
  params = {parts[0], parts[1], parts[2], parts[3]};
  return CommandLineResult::kOk;
}

QString refusal_title() { return QStringLiteral("错误提示"); }

QString refusal_text(CommandLineResult result) {
  return result == CommandLineResult::kAnalysisError
             ? QStringLiteral("failed to start replayer.exe\nparameter analysis error")
             : QStringLiteral("failed to start replayer.exe,\nthe num of parameter is not correct");
}

void show_message(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, title, text);
  // Plain text keeps Qt from detecting rich text, so markup in the message is shown as typed.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void show_refusal(CommandLineResult result) {
  // Written before the box, because show_message blocks until the user closes it.
  std::fprintf(stderr, "replayer: %s; see replayer --help\n",
               result == CommandLineResult::kAnalysisError ? "the argument does not split into five fields"
                                                            : "wrong number of arguments");
  show_message(refusal_title(), refusal_text(result));
}

bool asks_for_usage(int argc, char** argv) {
  // Works on the raw argv, so it can run before a QApplication exists.
  if (argc < 2 || argv[1] == nullptr) return false;
  const QByteArray first(argv[1]);
  return first == "--help" || first == "-h";
}

const char* usage_text() {
  return "Usage: replayer <recording address> <password> <uuid> <meeting service address>\n"
         "       replayer <scheme>:<recording address>&<password>&<uuid>&<meeting service address>&<any>\n"
         "\n"
         "Plays a recorded meeting kept in a cluster. The recording address has the form\n"
         "V2.0/<cluster host>:<port>/<meeting id>, as in V2.0/10.1.2.3:8080/123456; the meeting\n"
         "service address (host:port) answers the meeting's title. The one-argument form may be percent-encoded.\n"
         "A second start while the player runs hands the recording over to it.\n"
         "\n"
         "  -h, --help   show this text and exit\n";
}
