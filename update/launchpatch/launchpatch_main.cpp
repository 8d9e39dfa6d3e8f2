// LaunchPatch: the update bootstrap. "LaunchPatch <mode> <url> <installer>";
// anything else (fewer arguments, an unknown mode) ends at once without
// touching a process or a file.
#include <QApplication>
#include <QCursor>

#include <memory>

#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "update/launchpatch/package_download.h"
#include "update/launchpatch/launch_dialogs.h"

int main(int argc, char** argv) {
  const UpdateConfig config = ParseUpdateConfig(argc, argv);
  if (config.mode < launch_mode::kDownloadAndInstall || config.mode > launch_mode::kQuitLater) return 0;

  QApplication app(argc, argv);
  QApplication::setOverrideCursor(Qt::BlankCursor);

  LaunchContext context;
  FindInstalledPrograms(context.programs);
  plat::Error error;
  context.data_dir = plat::data_dir(error);
  const std::string self = plat::executable_path();
  context.key_path = UpdateKeyPath(self.substr(0, self.rfind('/')));
  context.ca_file = UpdateCaFile();
  context.update_version = UpdateVersion();
  // UpdSvc waits for this before it ends: the bootstrap is loaded and has
  // its display, so the update is in hand.
  plat::report_started();
  context.exit_process = [&app](int code) {
    QMetaObject::invokeMethod(&app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
  };

  auto backdrop = std::make_unique<CLaunchPatchDlg>(config, context);
  backdrop->show();
  backdrop->Start();
  const int code = app.exec();
  backdrop.reset();
  return code;
}
