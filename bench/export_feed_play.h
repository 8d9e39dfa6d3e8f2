// Starting the export benchmarks' feed on a recording written to a local
// folder: the feed's configuration in `work_dir` and the benchmark feed
// module (rec_feed_2.0.so beside the program, built from the feed's exports
// with a local-folder entry) told to play `root`. False, with the reason on
// stderr, when the configuration cannot be written or the module not loaded.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <cstdio>
#include <string>

#include "platform/module.h"

namespace export_bench {

inline bool play_recording_locally(const QString& work_dir, const std::string& root) {
  const QString config = work_dir + "/rec_feed_2.cfg";
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) {
    std::fprintf(stderr, "feed: cannot write %s\n", QFile::encodeName(config).constData());
    return false;
  }
  file.write(R"(<root version="V2.1"><debug enable_audio="true"/><preread read_unit="128" concurrent_readtask_num="5"/>)"
             R"(<cache enable_recycle="true" max_size="64" max_percent="50" min_cache_time="10" low_water="80")"
             R"( high_water="90" left_percent="0.5"/></root>)");
  file.close();
  plat::Error load_error;
  static plat::Module feed =
      plat::Module::load(QCoreApplication::applicationDirPath().toStdString() + "/rec_feed_2.0.so", load_error);
  using PlayLocal = void (*)(const char*, const char*);
  auto play_local = feed.loaded() ? feed.function<PlayLocal>("export_feed_play_local") : nullptr;
  if (play_local == nullptr) {
    std::fprintf(stderr, "feed: %s\n", load_error.message.c_str());
    return false;
  }
  play_local(QFile::encodeName(config).constData(), root.c_str());
  return true;
}

}  // namespace export_bench
