#include "player/core/start_failure.h"

#include <QCoreApplication>
#include <initializer_list>

#include "player/core/play_callbacks.h"
#include "storage/common/sa_error.h"

namespace {

QString tr(const char* text) { return QCoreApplication::translate("StartFailure", text); }

bool is_one_of(const QString& text, std::initializer_list<uint32_t> numbers) {
  for (uint32_t number : numbers) {
    if (const char* known = sa_error_text(static_cast<int>(number)); known != nullptr && text == QString::fromUtf8(known))
      return true;
  }
  return false;
}

// Linux error numbers the storage stack passes on for a peer it cannot
// reach (beside its own named ones).
constexpr uint32_t kNetUnreachable = 101;
constexpr uint32_t kConnectionReset = 104;
constexpr uint32_t kConnectionRefused = 111;
constexpr uint32_t kHostUnreachable = 113;

}  // namespace

QString start_result_text(int32_t result, const QString& url) {
  switch (result) {
    case kDcStarted:
    case kDcVersionMismatch:
      return {};
    case kDcNoVersion:
      return tr("录像地址格式不正确：%1\n地址应以版本号开头，例如 V2.0/…，请检查启动参数").arg(url);
    case kDcFeedNotLoaded:
      return tr("找不到录像读取组件 rec_feed_2.0.so（应在程序所在的文件夹中），请重新安装播放器");
    case kDcNoCallbacks:
      return tr("没有可用的声音输出设备（声音服务没有运行，或它没有输出设备），无法播放录像：%1\n"
                "请启动声音服务或接上输出设备，然后重新打开")
          .arg(url);
    case kDcNoProgramDir:
      return tr("媒体组件无法启动（找不到程序所在的文件夹，或程序文件不全），无法播放录像：%1\n请重新安装播放器")
          .arg(url);
    case kDcAnnotationInitFailed:
      return tr("批注组件无法启动，无法播放录像：%1\n请重新安装播放器").arg(url);
    default:
      return tr("播放器初始化失败（错误 %1），无法播放录像：%2").arg(result).arg(url);
  }
}

QString feed_failure_text(const QString& feed_text, const QString& url) {
  static const QString kBadUrl = QStringLiteral("bad url:");
  if (feed_text.startsWith(kBadUrl)) {
    return tr("录像地址格式不正确：%1\n请检查启动参数中的录像地址").arg(feed_text.mid(kBadUrl.size()));
  }
  // At the start a bare failure (sa_err::kFailure) is the cluster's
  // coordination service not answering: the session was never made. The
  // storage stack's own words are left out: it says "timed out" for a
  // refused port and for a host name nobody knows alike, which would send
  // the reader the wrong way; the address is what to check.
  if (is_one_of(feed_text, {sa_err::kTimedOut, sa_err::kCommError, sa_err::kNotConnected, sa_err::kFailure,
                            kNetUnreachable, kConnectionReset, kConnectionRefused, kHostUnreachable})) {
    return tr("无法连接位于 %1 的集群\n录像：%2\n请检查网络、集群地址和集群是否正常，然后重新打开")
        .arg(url.section(QLatin1Char('/'), 1, 1), url);
  }
  if (is_one_of(feed_text, {sa_err::kNoEntry, sa_err::kPathNotFound})) {
    return tr("集群中找不到这个录像（%1）\n录像：%2\n请确认会议号和录像地址").arg(feed_text, url);
  }
  if (is_one_of(feed_text, {sa_err::kWrongPassword, sa_err::kNoSuchUser, sa_err::kAccess})) {
    return tr("集群拒绝了播放器的登录（%1）\n录像：%2").arg(feed_text, url);
  }
  if (is_one_of(feed_text, {sa_err::kProtocol, sa_err::kBadMessage})) {
    return tr("集群的回答无法识别（%1）\n录像：%2\n集群的版本可能与播放器不符").arg(feed_text, url);
  }
  return tr("无法播放录像：%1\n原因：%2").arg(url, feed_text);
}

QString version_failure_text(const QString& url) {
  const QString version = url.section(QLatin1Char('/'), 0, 0);
  return tr("这个录像的版本（%1）与播放器不兼容，也没有可用的更新\n录像：%2").arg(version, url);
}
