// The update check's outcomes in the window under Xvfb: which results show
// the update dialog (with or without its cancel button), which show the
// error message, and when UpdSvc is ended; and the whole road with the
// real UpdSvc on loopback, up to the forced update's dialog.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "update/updsvc/service_instance.h"
#include "base/gmhelper/gm_interval.h"
#include "control/message_button.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "platform/process.h"
#include "player/core/main_window.h"
#include "player/core/start_failure.h"
#include "player/core/tests/gui_probe.h"
#include "player/core/tests/test_app.h"
#include "player/update/player_update.h"
#include "update/updsvc/tests/http_test_server.h"
#include "update/updsvc/tests/signing_support.h"
#include "update/updsvc/tests/update_test_support.h"
#include "update/updsvc/upd_messages.h"
#include "message_dialog.h"
#include "update_check_dlg.h"

namespace {

void run_until(const std::function<bool()>& ready) {
  QElapsedTimer cap;
  cap.start();
  while (!ready() && cap.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void save_picture(QWidget& widget, const char* name) {
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  widget.grab().save(QStringLiteral(PLAYER_PICTURE_DIR "/") + QString::fromUtf8(name));
}

TEST(UpdateCheck, OutcomesTable) {
  player_test::app();
  struct Case {
    const char* what;
    int ret;
    int dc;
    bool dialog;
    const char* text;
    bool cancel;
    QString message;
    int kills;
  } cases[] = {
      {"no update while playing", 2, 0, false, "", true, "", 1},
      {"optional while playing", 1, 0, true, "检查到有新版本,是否需要更新！", true, "", 0},
      {"forced while playing", 0, 0, true, "检查到有新版本,是否需要更新！", true, "", 0},
      {"optional, recording needs it", 1, -3, true, "版本已经无法兼容,必须更新才能播放,请立即更新", false, "", 0},
      {"no answer, recording needs it", -99, -3, false, "", true, "升级查询失败,请确保网络正常！", 1},
      {"no answer while playing", -99, 0, false, "", true, "", 1},
      // Nothing to update to: the recording stays unplayable and says so.
      {"no link, recording needs it", -1, -3, false, "", true, version_failure_text(QString()), 1},
      {"no update, recording needs it", 2, -3, false, "", true, version_failure_text(QString()), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MainWindow window;
    window.show();
    int kills = 0;
    QObject::connect(&window, &MainWindow::kill_other_process_signal, [&](const QString& name) {
      EXPECT_EQ(name, QStringLiteral("UpdSvc"));
      ++kills;
    });
    window.set_dc_init_result(c.dc);
    window.handle_check_update_ret(c.ret);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.update_dialog()->isVisible(), c.dialog);
    if (c.dialog) {
      EXPECT_EQ(window.update_dialog()->text(), QString::fromUtf8(c.text));
      EXPECT_EQ(!window.update_dialog()->cancel_button()->isHidden(), c.cancel);
    }
    const bool message_expected = !c.message.isEmpty();
    EXPECT_EQ(window.message_dialog()->isVisible(), message_expected);
    if (message_expected) {
      EXPECT_EQ(gui_probe::message_text(window), c.message);
    }
    EXPECT_EQ(kills, c.kills);
    if (c.dialog) {
      // Cancelling ends UpdSvc; playback is not touched.
      emit window.update_dialog()->cancel_button()->clicked_signal();
      QCoreApplication::processEvents();
      EXPECT_EQ(kills, 1);
      EXPECT_FALSE(window.update_dialog()->isVisible());
    }
  }
}

// A program folder with the update check's settings, a parameter service
// naming the upgrade server, and a forced update to 2.0.1 whose updater is
// `updater` (signed).
struct UpdateRoad {
  explicit UpdateRoad(const std::string& updater) {
    for (const char* sub : {"/prog", "/data", "/run", "/UserData/setting"})
      QDir().mkpath(QString::fromStdString(root + sub));
    QFile::setPermissions(QString::fromStdString(root + "/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("REPLAYER_DATA_DIR", (root + "/data").c_str(), 1);
    setenv("REPLAYER_RUNTIME_DIR", (root + "/run").c_str(), 1);
    std::ofstream(root + "/UserData/setting/setting.xml") << "<setting><macimei>SN1</macimei></setting>";
    std::ofstream(root + "/prog/evmodel.xml") << evmodel_test::config_text(2);
    gm::testing::set_interval_scale(0.05);
    // UpdSvc answers once the updater is downloaded and synced to disk, which
    // a busy disk stretched past four shortened steps: the player keeps the
    // shipped resend step, and the answer ends the wait.
    gm::testing::replace_interval(player_update::kResendInterval.name(), player_update::kResendInterval.nominalMs());
    nps.set("/parameter/getServiceParameters",
            {200, "a:b:c:d:ht=127.0.0.1:" + std::to_string(upgrade.port()) + "/UpgradeService", false});
    upgrade.set("/UpgradeService/callService", {200, updsvc_test::version_reply(1, 0, upgrade.base()), false});
    updsvc_test::serve_signed(upgrade, signer, "/files/Setup", updater);
    signer.write_public_key(root + "/prog/update_key.pem");
    std::ofstream(root + "/prog/player_update.cfg")
        << "<cfg version=\"1.0.2\" npsAddr=\"" << nps.base().substr(0, nps.base().size() - 1)
        << "\" terminalType=\"pc\" projectName=\"Demo\" productName=\"Play\" devModel=\"M\" requestParam=\"R\" "
           "serialNumber=\"S\" updateKey=\"update_key.pem\"/>";
  }
  ~UpdateRoad() {
    updmsg::end_running_service(UPDSVC_PATH, 10000);
    gm::testing::reset_intervals();
  }
  std::string updater_path() const { return root + "/data/updator/2.0.1/updator/Setup.exe"; }

  QTemporaryDir dir;
  const std::string root = QFile::encodeName(dir.path()).toStdString();
  updsvc_test::HttpTestServer nps, upgrade;
  updsvc_test::TestSigner signer;
};

// Shows `window` with an unplayable recording and waits for the update
// question its check through `update` brings up.
void ask_for_update(MainWindow& window, PlayerUpdate& update) {
  window.set_player_update(&update);
  window.show();
  window.set_dc_init_result(-3);
  window.start_update_check();
  run_until([&] { return window.update_dialog()->isVisible(); });
}

TEST(UpdateCheck, ForcedUpdateRoadShowsTheDialog) {
  player_test::app();
  UpdateRoad road(updsvc_test::kStubUpdater);
  {
    PlayerUpdate update(road.root + "/prog", UPDSVC_PATH);
    MainWindow window;
    ask_for_update(window, update);
    ASSERT_TRUE(window.update_dialog()->isVisible());
    EXPECT_TRUE(window.update_dialog()->cancel_button()->isHidden());
    save_picture(*window.update_dialog(), "update_dialog_forced.png");
    // Confirming sends the forced update: UpdSvc starts the updater.
    emit window.update_dialog()->confirm_button()->clicked_signal();
    const std::string args = road.updater_path() + ".args";
    run_until([&] { return QFile::exists(QString::fromStdString(args)); });
    EXPECT_TRUE(QFile::exists(QString::fromStdString(args)));
    // The confirmation's outcome reached the window (its thread is done
    // with the link).
    run_until([&] { return !window.update_dialog()->confirm_button()->isHidden(); });
    EXPECT_FALSE(window.update_dialog()->confirm_button()->isHidden());
    stop_ev_model();  // before the link goes: the model calls its preprocessor while it runs
  }
}

// Regression: after the user turned the offer down (which ends UpdSvc), a
// later check in the same player showed the stored offer again, and
// confirming it waited 30 s for the ended service and failed. The later
// check starts a service again and asks it; confirming then reaches it and
// its updater starts.
TEST(UpdateCheck, AnOfferWhoseServiceHasEndedIsAskedForAgain) {
  player_test::app();
  UpdateRoad road(updsvc_test::kStubUpdater);
  {
    PlayerUpdate update(road.root + "/prog", UPDSVC_PATH);
    MainWindow window;
    // What the application does on the window's signal.
    int kills = 0;
    QObject::connect(&window, &MainWindow::kill_other_process_signal, [&kills] {
      ++kills;
      updmsg::end_running_service(UPDSVC_PATH, 10000);
    });
    ask_for_update(window, update);
    ASSERT_TRUE(window.update_dialog()->isVisible());
    window.update_close_slot();
    window.update_dialog()->hide();  // the dialog's own button hides it
    ASSERT_EQ(kills, 1);
    ASSERT_FALSE(updmsg::service_running());
    window.start_update_check();
    run_until([&] { return window.update_dialog()->isVisible(); });
    ASSERT_TRUE(window.update_dialog()->isVisible());
    EXPECT_TRUE(updmsg::service_running()) << "the offer was not asked for anew";
    emit window.update_dialog()->confirm_button()->clicked_signal();
    const std::string args = road.updater_path() + ".args";
    run_until([&] { return QFile::exists(QString::fromStdString(args)); });
    EXPECT_TRUE(QFile::exists(QString::fromStdString(args)));
    run_until([&] { return !window.update_dialog()->confirm_button()->isHidden(); });
    EXPECT_FALSE(window.message_dialog()->isVisible()) << gui_probe::message_text(window).toStdString();
    stop_ev_model();
  }
}

// Confirming an update whose updater never reports its start (UpdSvc gives
// it 20 s, then says nothing could start) never holds the window: the
// confirm slot returns at once with a progress message, the window keeps
// answering, and the failure arrives as the error message.
TEST(UpdateCheck, ConfirmationNeverBlocksTheWindow) {
  player_test::app();
  UpdateRoad road("#!/bin/sh\nexec sleep 60\n");
  {
    PlayerUpdate update(road.root + "/prog", UPDSVC_PATH);
    MainWindow window;
    ask_for_update(window, update);
    ASSERT_TRUE(window.update_dialog()->isVisible());
    // The click's own handling counts as the first turn.
    QElapsedTimer since;
    since.start();
    emit window.update_dialog()->confirm_button()->clicked_signal();
    // Back from the slot before any outcome: the progress message shows.
    EXPECT_TRUE(window.update_dialog()->isVisible());
    EXPECT_EQ(window.update_dialog()->text(), QStringLiteral("正在启动升级,请稍候..."));
    EXPECT_TRUE(window.update_dialog()->confirm_button()->isHidden());
    EXPECT_FALSE(window.message_dialog()->isVisible());
    // How long the GUI thread went without turning its loop while the
    // confirmation ran (a figure, printed; the check above is the proof).
    qint64 longest = 0;
    QElapsedTimer cap;
    cap.start();
    while (window.update_dialog()->confirm_button()->isHidden() && cap.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      const qint64 turn = since.restart();
      // The turn that brings the outcome (and draws the message) is not
      // part of the wait.
      if (window.update_dialog()->confirm_button()->isHidden()) longest = std::max(longest, turn);
    }
    std::printf("confirmation of a silent updater: %lld ms in all, the window's loop turned at least every %lld ms\n",
                static_cast<long long>(cap.elapsed()), static_cast<long long>(longest));
    EXPECT_TRUE(window.message_dialog()->isVisible());
    EXPECT_EQ(gui_probe::message_text(window), QStringLiteral("升级未能启动,请稍后重试！"));
    stop_ev_model();
  }
}

// Stands in for UpdSvc on the message model: datagrams from the port the
// link gave the service, as UpdSvc sends them.
class ServiceStandIn : public Session {
 public:
  ServiceStandIn() : Session(false, true) {}
  void send(uint16_t from, uint16_t to, uint32_t id, const std::vector<uint8_t>& body) {
    GMAddrEx dst(to), src(from);
    dst.ipv4 = src.ipv4 = 0x7F000001;
    GMBUF buf{uint32_t(body.size()), const_cast<char*>(reinterpret_cast<const char*>(body.data()))};
    post_remote_msg(MsgDest(0, ConnID(dst, dst), AM_PROTOCOL_UDP), id, buf, POST_NOTIFY_NEVER, MSG_PRIORITY_NORMAL, {},
                    0, src, AM_SIP_GIVEN, AM_SPORT_GIVEN);
  }

 protected:
  void on_msg(unsigned int, GMEmbedSmartPtr<ArrivedMsg>&, const GMEmbedSmartPtr<Sender>&) override {}
};

// A 1001 that arrives while an update is confirmed, through the link's
// port check, its session and the window: a periodic check's late result
// leaves the confirmation waiting (the updater then starts and the window
// goes as for any started update); "nothing could be started" ends it with
// the error message. A 1001 dropped or taken for the other kind fails.
TEST(UpdateCheck, AnswersWhileAnUpdateIsConfirmed) {
  player_test::app();
  updmsg::QueryResultMsg forced;
  forced.has_new = 1;
  forced.version = "2.0.1";
  forced.package_url = "http://127.0.0.1:1/files/pkg";
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    bool refusal;
  } cases[] = {
      {"a periodic check's late result", updmsg::build_query_result(forced), false},
      {"nothing could be started", updmsg::build_query_result(updmsg::QueryResultMsg()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRoad road(updsvc_test::kStubUpdater);
    // Reports its start, binds nothing, and ends as UpdSvc does once the
    // updater runs when the test lets it.
    const std::string service = road.root + "/prog/ServiceStandIn";
    std::ofstream(service) << "#!/bin/sh\nprintf x >&3\nexec 3>&-\n"
                              "while [ ! -e \"$0.release\" ]; do sleep 0.02; done\nexit 0\n";
    QFile::setPermissions(QString::fromStdString(service), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
      PlayerUpdate update(road.root + "/prog", service);
      MainWindow window;
      window.set_player_update(&update);
      window.show();
      window.set_dc_init_result(-3);
      window.start_update_check();
      run_until([&] { return update.service_port() != 0; });
      ASSERT_NE(update.service_port(), 0);
      GMAddrEx listen(update.service_port());
      listen.ipv4 = 0x7F000001;
      ASSERT_EQ(add_listen_addr(&listen, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 4, false), AM_SUCCESS);
      GMEmbedSmartPtr<ServiceStandIn> stand_in(new ServiceStandIn());
      ASSERT_EQ(stand_in->start(Session::kNoLifeTime), AM_SUCCESS);
      const auto answer_until = [&](const std::vector<uint8_t>& body, const std::function<bool()>& done) {
        QElapsedTimer since, cap;
        cap.start();
        while (!done() && cap.elapsed() < 60000) {
          stand_in->send(update.service_port(), update.player_port(), updmsg::kQueryResult, body);
          since.start();
          run_until([&] { return done() || since.elapsed() > 300; });
        }
      };
      // The check's answer: a forced update.
      answer_until(updmsg::build_query_result(forced), [&] { return window.update_dialog()->isVisible(); });
      emit window.update_dialog()->confirm_button()->clicked_signal();
      // Sent until the link took one after its update request.
      answer_until(c.answer, [&] { return update.update_answers() > 0; });
      EXPECT_GT(update.update_answers(), 0u) << "the answer did not reach the confirmation";
      if (c.refusal) {
        run_until([&] { return window.message_dialog()->isVisible(); });
        EXPECT_EQ(gui_probe::message_text(window), QStringLiteral("升级未能启动,请稍后重试！"));
      } else {
        // Still waiting; then the updater runs and the service ends.
        QCoreApplication::processEvents();
        EXPECT_TRUE(window.update_dialog()->confirm_button()->isHidden());
        std::ofstream(service + ".release") << "go";
        run_until([&] { return !window.update_dialog()->confirm_button()->isHidden(); });
        EXPECT_FALSE(window.message_dialog()->isVisible());
      }
      EXPECT_FALSE(window.update_dialog()->confirm_button()->isHidden());
      std::ofstream(service + ".release") << "go";
      stand_in->terminate(0);
      stop_ev_model();  // before the link goes: the model calls its preprocessor while it runs
    }
  }
}

}  // namespace
