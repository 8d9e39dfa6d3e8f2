#include "player/core/command_line.h"

#include <QByteArray>
#include <QMessageBox>
#include <QRegularExpression>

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
  QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(arguments[0].toUtf8()));
  const qsizetype colon = text.indexOf(':');
  if (colon >= 0) text = text.mid(colon + 1);
  static const QRegularExpression ampersand(QStringLiteral("[&]"));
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

void show_refusal(CommandLineResult result) {
  QMessageBox box(QMessageBox::NoIcon, refusal_title(), refusal_text(result));
  box.exec();
}
