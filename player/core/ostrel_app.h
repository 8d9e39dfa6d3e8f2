// OstrelApp: the player's application object. It turns application and
// window activation into signals for the main window, finds an older
// instance of the player, ends processes of a named program of ours, and
// writes the parameter file the update bootstrap restarts the player with.
//
// GUI thread only.
#pragma once

#include <QApplication>
#include <QString>

class OstrelApp : public QApplication {
  Q_OBJECT
 public:
  OstrelApp(int& argc, char** argv) : QApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* event) override;

  // Writes "<url> <passwd> <uuid> <ip_addr>\n" to params_temp.txt (each
  // field with its blanks, control bytes and "%" percent-encoded) in
  // `directory` (empty: this user's data directory, where the update
  // bootstrap looks for it), owner-only (0600), through a
  // temporary file renamed over the old one. False when it cannot be
  // written; the old file then stays as it was.
  static bool record_params(const QString& conference_url, const QString& passwd, const QString& uuid,
                            const QString& ip_addr, const QString& directory = {});
  // Ends every process of this user that runs the program `process_name`
  // from the player's own directory. The number ended.
  static int kill_other_processes(const QString& process_name);
  // True when another process of this user runs this very program.
  static bool is_old_processes_exit();

 public slots:
  void kill_other_processes_slot(QString process_name) { kill_other_processes(process_name); }
  void record_params_slot(QString conference_url, QString passwd, QString uuid, QString ip_addr) {
    record_params(conference_url, passwd, uuid, ip_addr);
  }

 signals:
  void app_activate(bool is_activate);
  void window_activate_signal();
};
