/*
 * Turns the bootstrap's arguments into a config and a result code into the dialog's text.
 */
#include "update/launchpatch/launch_config.h"

#include <cstdio>
#include <cstdlib>

UpdateConfig ParseUpdateConfig(int argc, const char* const* argv) {
  UpdateConfig config;
  // argc counts the program name, so 4 means three arguments.
  if (argc < 4 || argv == nullptr) return config;
  config.mode = int32_t(std::atoi(argv[1]));
  config.url = argv[2];
  config.installer = argv[3];
  return config;
}

std::string ResultText(int code) {
  switch (code) {
    case launch_result::kInstalled: return "升级完成，即将重启程序，请稍候！";
    case launch_result::kDownloadFailed: return "网络故障导致升级终止，即将重新启动!";
    case launch_result::kNoDiskSpace: return "下载安装包失败，本地磁盘空间不足！";
    default: break;
  }
  // Other codes are shown as numbers, such as 8003 for installer exit code 3.
  char text[160];
  std::snprintf(text, sizeof text, "升级结束，但没有成功(%d)，请稍候联系客服！", code);
  return text;
}
