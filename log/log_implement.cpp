/*
 * Carries log records from the calling threads to a group of files and, as datagrams, to a
 * separate log host process. A caller's thread tests the record against the filter, formats the
 * line and queues it; the writer thread takes it from there, sends it and hands it to the file
 * writer. Commands from the host arrive on the receive thread and edits of the configuration file
 * are noticed by the watcher thread; both change the shared config_, whose masks must then be
 * published again to the atomic copy that callers read. Opens and closes are counted: the first
 * open builds a Session, and the last close takes it down in an order that lets queued records out
 * first.
 */
#include "log/log_implement.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "base/gmhelper/file_group.h"
#include "base/gmhelper/gm_exception.h"
#include "base/gmhelper/gm_interval.h"
#include "base/markup/gm_markup_stl.h"
#include "log/log_datagram.h"
#include "log/log_file_writer.h"
#include "log/log_host_process.h"
#include "log/log_socket.h"
#include "log/log_thread.h"
#include "platform/clock.h"
#include "log/log_event.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace log_sink {
namespace {

constexpr GMInterval kRegisterInterval{"log.register", 1000};
constexpr GMInterval kWatchInterval{"log.watch", 2000};
constexpr GMInterval kWatchRetryInterval{"log.watch_retry", 1000};
constexpr uint32_t kNoLimit = UINT32_MAX;
constexpr const char* kConfigName = "Log.xml";
constexpr const char* kHostProgram = "LogHost";

// The writer prints its own failures to standard output, never through
// itself.
__attribute__((format(printf, 1, 2))) void console(const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::vprintf(format, values);
  va_end(values);
  // Output to a pipe or a file is block-buffered, and some messages have no line end, so without
  // the flush they could appear much later or be lost in a crash.
  std::fflush(stdout);
}

// "/opt/app/server" gives "server"; a path without a slash is taken whole. The result starts the
// log file names and goes into the record lines and the registration name.
std::string program_file_name() {
  std::string path = plat::executable_path();
  std::size_t cut = path.find_last_of('/');
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return name.substr(0, 127);
}

// An empty directory stays empty, so that adding a file name gives a relative path and not one in
// the root directory.
std::string with_separator(std::string dir) {
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

// "/opt/app/server" gives "/opt/app", without the final slash; a path with no slash gives an empty
// string.
std::string directory_of(const std::string& path) {
  std::size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The directory of the library this code is in (the program itself when it
// is linked in statically).
// The path is made canonical, as /proc/<pid>/exe names programs.
bool own_directory(std::string& dir) {
  std::string path;
  if (!plat::module_path_of(reinterpret_cast<const void*>(&own_directory), path)) return false;
  // With a null second argument realpath allocates the result, which has to be freed here. If it
  // fails, the path is used as it was found.
  char* canonical = realpath(path.c_str(), nullptr);
  if (canonical != nullptr) {
    path = canonical;
    std::free(canonical);
  }
  dir = directory_of(path);
  return true;
}

// Splits at white space only, and quotes have no meaning: -t "a b" becomes the three words -t, "a
// and b".
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

// What one successful open owns. The file writer's callback captures `this`, so a Session must
// stay at one address; it is held by pointer and not moved. Members are built in the order of
// declaration, which is why the prefix comes before the files that point into it.
struct CLogImplement::Session {
  // A log_number of zero or less counts as one: -3 and 0 give 1, while 5 stays 5. The number is
  // fixed here for the whole session, so a later change in the configuration file does not reach
  // `files`.
  explicit Session(const std::string& prefix, int32_t log_number)
      : file_prefix(prefix),
        files(FileGroupConfig{file_prefix.c_str(), ".txt", static_cast<uint32_t>(log_number <= 0 ? 1 : log_number),
                              1048576}),
        file_writer([this](const char* data, std::size_t size) { return files.write(data, size); },
                    [] { return plat::monotonic_ms(); }) {}
  // An open that fails after the socket was made drops the session: its
  // socket goes with it (stop() has closed it already after a run).
  ~Session() { socket.close(); }

  LogSocket socket;
  // Set by init() before the threads start and only read afterwards, so it needs no atomic.
  bool socket_usable = true;
  // The loop condition of the four threads. endThreads() clears it before it wakes any of them.
  std::atomic<bool> running{true};
  std::string file_prefix;  // must outlive `files`
  FileGroup files;
  LogFileWriter file_writer;  // writer thread only
  GMSysEvent reg_event{false, false};    // manual reset, not signalled
  GMSysEvent watch_event{false, false};
  FileTime config_time{};  // watcher thread only (and the open before it)
  // Declared last and so destroyed first, while the files, the events and the socket object that
  // the thread bodies use still exist.
  std::unique_ptr<LogThread> reg_thread, recv_thread, writer_thread, watch_thread;
};

CLogImplement* CLogImplement::instance() {
  // Never deleted: see the header. Made once, also when first calls race;
  // when memory lacks, made at a later call.
  static std::atomic<CLogImplement*> made{nullptr};
  // The acquire load pairs with the exchange below, so a caller that sees the pointer also sees
  // the finished object.
  CLogImplement* current = made.load(std::memory_order_acquire);
  if (current) return current;
  CLogImplement* fresh;
  try {
    fresh = new CLogImplement();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // When the exchange fails it stores the winner's pointer in `current`, which is what the losing
  // thread returns after deleting its own object.
  if (made.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread made it first
  return current;
}

CLogImplement::CLogImplement() : program_(program_file_name()), pid_(plat::process_id()) {}

// Only the call that raises the count from 0 to 1 does any work; the arguments of later opens are
// ignored. A failed open still counts, so the next open does not try again until closes have
// brought the count back to 0.
void CLogImplement::open(bool show_host, const char* host_parameters, const char* log_dir, const char* config_path) {
  std::lock_guard<GMLock> hold(open_mutex_);
  if (open_count_++ != 0 || session_) return;
  log_dir_ = log_dir ? log_dir : "";
  config_path_ = config_path ? config_path : "";
  if (!init(show_host, host_parameters ? host_parameters : "")) {
    session_.reset();
    clearMasks();
  }
}

// Each open, failed or not, needs its own close. With two opens the first close only lowers the
// count from 2 to 1, and the second stops the threads. After a failed open there is no session,
// and only the count changes.
void CLogImplement::close() {
  std::lock_guard<GMLock> hold(open_mutex_);
  if (open_count_ == 0) return;  // a close without an open
  if (--open_count_ != 0 || !session_) return;
  stop();
  session_.reset();
  clearMasks();
}

// Picks the configuration file, parses it into config_ and publishes the masks. A path given to
// open() is the sole candidate; otherwise the library's directory is tried before the program's.
// The first file that loads is final: if it then does not parse, the next candidate is not tried.
// Any false return makes the open fail, so without a configuration file there is no session.
bool CLogImplement::readConfigAtOpen(FileTime& config_time) {
  std::vector<std::string> candidates;
  if (!config_path_.empty()) {
    candidates.push_back(config_path_);
  } else {
    std::string dir;
    if (own_directory(dir)) {
      candidates.push_back(with_separator(dir) + kConfigName);
    } else {
      console("fail to GMFileSystemUtility::getModulePath %s", "log_sink.dll");
    }
    std::string exe = plat::executable_path();
    if (!exe.empty()) {
      candidates.push_back(with_separator(directory_of(exe)) + kConfigName);
    } else {
      console("fail to GMFileSystemUtility::getModulePath for cuurent process");
    }
  }
  std::string found, failures;
  for (const std::string& candidate : candidates) {
    GMMarkupSTL doc;
    if (doc.load(candidate)) {
      found = candidate;
      break;
    }
    // No configuration file is the usual case (the defaults hold) and is
    // not worth a line on the user's terminal; one that is there but does
    // not load is.
    struct stat st {};
    if (stat(candidate.c_str(), &st) != 0 && errno == ENOENT) continue;
    // Collecting stops once 1023 characters are reached, and the text is cut to that length when
    // printed.
    if (failures.size() < 1023) failures += "try to load " + candidate + " failed\n";
  }
  if (found.empty()) {
    if (!failures.empty()) console("%s", failures.substr(0, 1023).c_str());
    return false;
  }
  console("使用配置文件%s\n", found.c_str());
  // Held to the end of the method, because the parser fills config_ in place and publishMasks()
  // requires the lock.
  std::lock_guard<GMLock> hold(config_mutex_);
  config_ = LogConfig{};
  config_.file_path = found;
  std::string messages;
  bool parsed = parse_log_config(config_, messages);
  if (!messages.empty()) console("%s", messages.c_str());
  if (!parsed) {
    console("fail to parse %s\n", found.c_str());
    return false;
  }
  // This time is the watcher's starting point: it re-reads the file once the time differs from it.
  if (!read_file_time(found, config_time)) {
    console("get cfg file modify time failed!\n");
    return false;
  }
  publishMasks();
  return true;
}

// Builds the session step by step. The configuration comes first because the later steps need its
// file number and the host's address. A false return may leave a partly built session_, which
// open() drops. Socket trouble and a host that does not start are not failures: records still go
// to the files.
bool CLogImplement::init(bool show_host, const std::string& host_parameters) {
  int32_t log_number;
  {
    std::lock_guard<GMLock> hold(config_mutex_);
    // The object outlives its sessions, so the configuration, the sending switch and the lists set
    // by the host during an earlier open are put back here.
    config_ = LogConfig{};
  }
  sending_on_ = true;
  setSourceIds("");
  {
    // setSourceIds() takes this same mutex itself, and it cannot be locked twice by one thread, so
    // the call has to stay outside this block.
    std::unique_lock<std::shared_mutex> hold(ids_mutex_);
    second_id_text_.clear();
    second_ids_.clear();
  }
  {
    std::lock_guard<GMLock> hold(host_texts_mutex_);
    host_include_.clear();
    host_exclude_.clear();
  }
  FileTime config_time{};
  if (!readConfigAtOpen(config_time)) return false;
  {
    std::lock_guard<GMLock> hold(config_mutex_);
    log_number = config_.log_number;
  }
  // For a program named "server" with process id 42 the prefix is "server_42_", which keeps the
  // files of two running copies apart.
  session_ = std::make_unique<Session>(program_ + "_" + std::to_string(pid_) + "_", log_number);
  session_->config_time = config_time;
  Session& s = *session_;

  if (!s.socket.create(SOCK_DGRAM, true)) {
    console("CLogImplement::init->fails to create socket.\n");
    s.socket_usable = false;
  } else {
    try {
      // Port 0 lets the system choose a free port, so several processes can each have a socket.
      // Being bound to the loopback address, it is not reachable from other machines.
      GMAddrEx loopback = addrFromText("127.0.0.1", 0, true);
      s.socket.bind(loopback);
    } catch (const GMGeneralException&) {
      console("CLogImplement::init->fails to bind socket.\n");
      s.socket_usable = false;
    }
    GMSocketBase::disableConnReset(s.socket.socket());
    s.socket.setRecvBufferSize(3145728);
    // The receive waits without a limit and is ended by the shutdown in endThreads(). A send gives
    // up after 500 ms, so a stuck socket cannot hold the writer for long on one record.
    s.socket.setRecvTimeoutMs(0);
    s.socket.setSendTimeoutMs(500);
  }

  std::string own_dir;
  if (!own_directory(own_dir)) return false;
  (void)show_host;  // a Linux program has no window to show or hide
  startHost(own_dir, host_parameters);

  // The files open before the threads start, so that no record that
  // reaches the host misses the files.
  std::string dir = log_dir_.empty() ? directory_of(plat::executable_path()) : log_dir_;
  // The files go into a LOG directory below the one given to open(), or below the program's own:
  // "/var/app" becomes "/var/app/LOG/".
  s.files.open((with_separator(dir) + "LOG/").c_str());

  s.reg_thread = std::make_unique<LogThread>([this] { regProc(); }, "log-register");
  s.recv_thread = std::make_unique<LogThread>([this] { recvProc(); }, "log-receive");
  s.writer_thread = std::make_unique<LogThread>([this] { messageManageProc(); }, "log-writer");
  s.watch_thread = std::make_unique<LogThread>([this] { cfgWatchProc(); }, "log-watch");
  // Without a usable socket there is nothing to receive: the thread is not
  // started (a receive on a socket that is not there fails at once, for ever).
  bool started = s.reg_thread->start() && (!s.socket_usable || s.recv_thread->start()) &&
                 s.writer_thread->start() && s.watch_thread->start();
  if (!started) {
    // A writer without all its threads would queue records nobody takes.
    console("CLogImplement::init->fails to start the log threads.\n");
    // Threads that did start use the session, so they must be gone before open() destroys it.
    endThreads();
    s.files.close();
    // The queue belongs to the object and not to the session; records left in it would turn up in
    // the next session's files.
    while (queue_.pop()) {
    }
    return false;
  }
  return true;
}

// Does nothing when a host already runs from this directory, so host_parameters matter only when
// this call starts one. The call waits for the starter to end, and open() holds open_mutex_
// meanwhile.
void CLogImplement::startHost(const std::string& own_dir, const std::string& host_parameters) {
  std::string program = with_separator(own_dir) + kHostProgram;
  if (isProcessRunning(program)) return;
  std::vector<std::string> arguments = split_words(host_parameters);
  {
    std::lock_guard<GMLock> hold(config_mutex_);
    arguments.push_back("--listen");
    arguments.push_back(config_.local_ip + ":" + std::to_string(config_.local_port));
  }
  // The host leaves a process of its own and its starter ends at once, so
  // this process keeps no child to reap (and the host outlives us).
  arguments.push_back("--detach");
  int error = startProcess(program, arguments, own_dir);
  // Only reported, since logging to the files works without a host. An `error` of 1003 means that
  // the starter ended with exit status 3.
  if (error != 0) console("fail to ShellExecute %s.error:%u\n", own_dir.c_str(), static_cast<unsigned>(error));
}

// Ends the threads that run (a thread never started is passed over) and
// closes the socket.
void CLogImplement::endThreads(Report report) {
  Session& s = *session_;
  auto say = [report](const char* text) {
    if (report == Report::print) console("%s", text);
  };
  // Cleared before any thread is woken. If the marker were queued first, the writer could take it,
  // still see `running` true and wait again for a whole flush time.
  s.running = false;
  // The marker has no content; it only wakes the writer. If memory lacks, the writer leaves when
  // its current wait runs out.
  auto marker = std::unique_ptr<LogMsg>(new (std::nothrow) LogMsg);
  if (marker) {
    marker->kind = MsgKind::stop_marker;
    queue_.push(std::move(marker));
  }
  // The writer goes first, while the socket and the files are still open, because its last flush
  // sends and writes the records that remain.
  s.writer_thread->stop(kNoLimit);
  say("CLogImplement::stop->managing msg thread stoped\n");

  // The registration thread stops before the socket closes so that it
  // never sends on a closed socket.
  s.reg_event.set();
  s.reg_thread->stop(kNoLimit);
  say("CLogImplement::stop->reg thread stoped\n");

  // Shut down (which ends the blocked receive) and close only once the
  // receive thread is gone, so no thread is inside a call on a closed
  // descriptor that may already be reused.
  s.socket.shutdown();
  s.recv_thread->stop(kNoLimit);
  s.socket.close();
  say("CLogImplement::stop->receiving msg thread stoped\n");

  // The event is never reset, so it also ends a wait that the watcher has yet to begin.
  s.watch_event.set();
  s.watch_thread->stop(kNoLimit);
}

void CLogImplement::stop() {
  Session& s = *session_;
  // Sent directly from the closing thread, so it can overtake records still in the queue. It has
  // to go out before endThreads() closes the socket, and it is left out when the host has switched
  // sending off.
  LogMsg notice{};
  notice.kind = MsgKind::exit_notice;
  notice.length = 0;
  sendDatagram(notice);

  endThreads(Report::print);
  // Only after the writer thread has ended, as its final flush still writes to the files.
  s.files.close();
  console("CLogImplement::stop->log file closed\n");

  // Records queued by other threads after the writer's final flush.
  while (queue_.pop()) {
  }
}

// The words are stored one by one, so a reader may see some old and some new ones during a change.
// That is enough, because a record is decided by a single word.
void CLogImplement::publishMasks() {
  for (int level = 0; level < 4; ++level)
    for (int word = 0; word < 4; ++word)
      masks_[level][word].store(config_.active.masks[level][word], std::memory_order_relaxed);
}

// Takes config_mutex_ itself and so must not be called with it held. Afterwards records are
// decided by the masks of a default LogConfig.
void CLogImplement::clearMasks() {
  std::lock_guard<GMLock> hold(config_mutex_);
  config_ = LogConfig{};
  publishMasks();
}

// Both log_type and word count from 1: type 2 and word 1 read masks_[1][0]. One common bit is
// enough, so sub-type 0x6 passes a mask of 0x4, while sub-type 0 never passes.
bool CLogImplement::isThisSubTypeOpen(uint64_t sub_type, int log_type, int word) const {
  if (log_type < 1 || log_type > 4 || word < 1 || word > 4) return false;
  return (sub_type & masks_[log_type - 1][word - 1].load(std::memory_order_relaxed)) != 0;
}

bool CLogImplement::isOpen(uint64_t sub_type, int log_type, int word_index, uint32_t source_id) const {
  if (!isThisSubTypeOpen(sub_type, log_type, word_index + 1)) return false;
  // Spares callers the lock in the case that no source-id list is in force.
  if (!ids_active_.load(std::memory_order_acquire)) return true;
  std::shared_lock<std::shared_mutex> hold(ids_mutex_);
  // The list may have been replaced since the flag was read, so the test is repeated under the
  // lock. An empty list, or one that starts with 0, lets each source through.
  if (source_ids_.empty() || source_ids_[0] == 0) return true;
  for (uint32_t id : source_ids_)
    if (id == source_id) return true;
  return false;
}

void CLogImplement::write(uint64_t sub_type, int log_type, uint32_t source_id, int word_index, const LogTime* time,
                          const char* format, va_list values) {
  // Tested before formatting, so a filtered record costs no formatting. writeText() tests again,
  // because the filter can change in between.
  if (!isOpen(sub_type, log_type, word_index, source_id)) return;
  char text[kMessageCapacity];
  format_message(text, format, values);
  writeText(sub_type, log_type, source_id, word_index, time, text);
}

// Builds the finished line in the caller's thread, so that the thread id and the default time are
// the caller's and not the writer's. A record is dropped without notice when its type has no
// level, when memory lacks or when the formatted line is empty.
void CLogImplement::writeText(uint64_t sub_type, int log_type, uint32_t source_id, int word_index,
                              const LogTime* time, const char* text) {
  LevelInfo level;
  if (!isOpen(sub_type, log_type, word_index, source_id) || !level_info(log_type, level)) return;
  auto msg = std::unique_ptr<LogMsg>(new (std::nothrow) LogMsg);
  if (!msg) return;
  msg->kind = MsgKind::record;
  msg->level_bit = level.bit;
  msg->sub_type = sub_type;
  msg->source_id = source_id;
  msg->thread_id = plat::current_thread_id();
  LogTime at = time ? *time : local_time_now();
  msg->length = static_cast<uint32_t>(
      format_record_line(msg->line, at, level.letter, program_.c_str(), pid_, msg->thread_id, text ? text : ""));
  if (msg->length != 0) queue_.push(std::move(msg));
}

// Replaces one column of the filter, the one named by head[0] from 1 to 4, and keeps the old one
// for resumePreLogFilter(). With head[0] = 3, w is 2: masks[level][2] changes at each of the four
// levels and the other columns stay. Only one step is kept, so a second call for the same column
// overwrites the masks saved by the first.
void CLogImplement::setNewLogFilter(const LogFilter* filter) {
  if (filter == nullptr || filter->head[0] < 1 || filter->head[0] > 4) return;
  int w = filter->head[0] - 1;
  std::lock_guard<GMLock> hold(config_mutex_);
  LogFilter& active = config_.active;
  LogFilter& kept = config_.kept;
  // Saved before the active mark is set. If the column had no mark until now, the kept one has
  // none either, and a resume passes over it.
  kept.head[w] = active.head[w];
  active.head[w] = static_cast<uint8_t>(w + 1);
  for (int level = 0; level < 4; ++level) {
    kept.masks[level][w] = active.masks[level][w];
    active.masks[level][w] = filter->masks[level][w];
  }
  publishMasks();
}

// Puts back the columns whose kept mark is their own number, 1 to 4. The kept copy is not cleared,
// so calling this twice gives the same result as once.
void CLogImplement::resumePreLogFilter() {
  std::lock_guard<GMLock> hold(config_mutex_);
  for (int w = 0; w < 4; ++w) {
    if (config_.kept.head[w] != w + 1) continue;
    config_.active.head[w] = static_cast<uint8_t>(w + 1);
    for (int level = 0; level < 4; ++level) config_.active.masks[level][w] = config_.kept.masks[level][w];
  }
  publishMasks();
}

XlogSettings CLogImplement::xlogSettings() const {
  std::lock_guard<GMLock> hold(config_mutex_);
  return {config_.discard, config_.max_queue_depth, config_.duration_ms};
}

// Runs on the writer thread and, for the exit notice, on the closing thread. Failures are printed
// and not passed on, so a record the host misses still reaches the file writer.
void CLogImplement::sendDatagram(const LogMsg& msg) {
  Session& s = *session_;
  if (!sending_on_.load() || !s.socket_usable) return;
  std::string ip;
  uint16_t port;
  {
    // The address is copied so that the lock is free during the send, which can block.
    std::lock_guard<GMLock> hold(config_mutex_);
    ip = config_.local_ip;
    port = config_.local_port;
  }
  std::vector<uint8_t> datagram = encode_record(msg);
  try {
    s.socket.sendDgramTo(datagram.data(), datagram.size(), ip.c_str(), port);
  } catch (const GMTimeOutException&) {
    console("CLogImplement::writeMsg->sendDgramTo timeout\n");
  } catch (const GMSocketException& e) {
    console("CLogImplement::writeMsg->Socket exception %s %d %s\n", "LogImplement.cpp", 750, e.what());
  }
}

void CLogImplement::writeMsg(std::unique_ptr<LogMsg> msg, uint64_t now) {
  if (msg->kind == MsgKind::stop_marker) return;
  // Sent before it is written, because the file writer takes ownership of the message.
  sendDatagram(*msg);
  FileSettings settings;
  {
    // Read afresh for each record, so changed file settings apply from the next one on.
    std::lock_guard<GMLock> hold(config_mutex_);
    settings = {config_.save_log_to_file, config_.flush_count, config_.flush_time_ms};
  }
  session_->file_writer.write(std::move(msg), settings, now);
}

// Empties the queue and then has the file writer flush what it holds back. Called when no record
// came within the flush time and once more when the writer thread ends.
void CLogImplement::flushAll() {
  uint64_t now = plat::monotonic_ms();
  while (std::unique_ptr<LogMsg> msg = queue_.pop()) writeMsg(std::move(msg), now);
  bool save;
  {
    std::lock_guard<GMLock> hold(config_mutex_);
    save = config_.save_log_to_file;
  }
  if (save) session_->file_writer.flush_pending();
}

void CLogImplement::messageManageProc() {
  Session& s = *session_;
  while (s.running) {
    uint32_t flush_time;
    {
      std::lock_guard<GMLock> hold(config_mutex_);
      flush_time = config_.flush_time_ms;
    }
    // True means there are records to take; false means the flush time passed without any, and an
    // idle program's pending lines are then written out.
    if (queue_.wait(flush_time)) {
      uint64_t now = plat::monotonic_ms();
      while (std::unique_ptr<LogMsg> msg = queue_.pop()) writeMsg(std::move(msg), now);
    } else {
      flushAll();
    }
  }
  // Takes what was queued up to the end of the loop; this is how records written before the last
  // close still reach the files.
  flushAll();
  console("log::CLogImplement::messageManageProc->flush all msg over\n");
}

// Tells the host this process's name and active filter. It does not look at sending_on_, so
// registrations go on while records are switched off, and the host still hears from this process.
void CLogImplement::sendFilter() {
  Session& s = *session_;
  LogFilter filter;
  std::string ip;
  uint16_t port;
  {
    std::lock_guard<GMLock> hold(config_mutex_);
    filter = config_.active;
    ip = config_.local_ip;
    port = config_.local_port;
  }
  std::vector<uint8_t> datagram = encode_registration(registration_name(program_, pid_), filter);
  try {
    s.socket.sendDgramTo(datagram.data(), datagram.size(), ip.c_str(), port);
  } catch (const GMTimeOutException&) {
    console("CLogImplement::sendFilter->Socket send timeout\n");
  } catch (const GMSocketException& e) {
    console("CLogImplement::sendFilter->catch socket excepition %s %d %s\n", "LogImplement.cpp", 432, e.what());
  }
}

void CLogImplement::regProc() {
  Session& s = *session_;
  while (s.running) {
    sendFilter();
    s.reg_event.wait(static_cast<int>(kRegisterInterval.ms()));
    // This cannot lose the stop signal: `running` is cleared before the event is set, and the loop
    // tests it right after the reset.
    s.reg_event.reset();
  }
}

// Adopts a filter from the host only after it has been saved to the configuration file; if
// decoding or saving fails, the old one stays. The lock is held during the save, so the watcher,
// which parses under the same lock, does not parse a half-written file.
void CLogImplement::updateFilter(const uint8_t* data, std::size_t size) {
  std::lock_guard<GMLock> hold(config_mutex_);
  LogFilter filter;
  if (!decode_filter_block(data, size, config_.active, filter)) return;
  if (!save_log_filter(config_.file_path, filter)) return;
  config_.active = filter;
  // The kept copy is replaced too, so a later resume does not bring back masks from before the
  // host's change.
  config_.kept = filter;
  publishMasks();
}

void CLogImplement::setSourceIds(const std::string& text) {
  std::vector<uint32_t> ids = parse_id_text(text);
  std::unique_lock<std::shared_mutex> hold(ids_mutex_);
  source_id_text_ = text;
  source_ids_ = std::move(ids);
  // Stored while the lock is held, so that flag and list agree for whoever holds it. The list {7,
  // 9} sets the flag; an empty list and {0, 7} clear it.
  ids_active_.store(!source_ids_.empty() && source_ids_[0] != 0, std::memory_order_release);
}

void CLogImplement::handleHostDatagram(const uint8_t* data, std::size_t size) {
  if (size < 5) return;  // no kind
  // The kind stands in bytes 1 to 4, lowest byte first: 05 00 00 00 gives 5. Each byte is widened
  // to uint32_t before the shift, as shifting a promoted int by 24 could reach its sign bit.
  uint32_t kind = uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
  switch (static_cast<HostKind>(kind)) {
    case HostKind::filter:
      updateFilter(data, size);
      break;
    case HostKind::include_texts:
    case HostKind::exclude_texts: {
      std::vector<std::string> texts;
      // A datagram that does not decode leaves the present lists as they are.
      if (!decode_texts(data, size, texts)) break;
      std::lock_guard<GMLock> hold(host_texts_mutex_);
      (kind == 5 ? host_include_ : host_exclude_) = std::move(texts);
      break;
    }
    case HostKind::source_ids:
    case HostKind::source_ids_too:
      setSourceIds(decode_id_text(data, size));
      break;
    case HostKind::second_ids: {
      std::string text = decode_id_text(data, size);
      std::vector<uint32_t> ids = parse_id_text(text);
      std::unique_lock<std::shared_mutex> hold(ids_mutex_);
      second_id_text_ = text;
      second_ids_ = std::move(ids);
      break;
    }
    case HostKind::sending_off:
      // Stops record datagrams and the exit notice; the files are still written.
      sending_on_ = false;
      break;
    case HostKind::sending_on:
      sending_on_ = true;
      break;
    default:
      break;
  }
}

void CLogImplement::recvProc() {
  Session& s = *session_;
  uint8_t buffer[kDatagramCapacity];
  while (s.running) {
    // Cleared for each receive, because an address left over from the last datagram would hide the
    // shutdown test below.
    char address[64] = {};
    uint16_t port = 0;
    int received;
    try {
      received = s.socket.recvDgramFrom(buffer, sizeof buffer, address, sizeof address, &port);
    } catch (const GMTimeOutException&) {
      continue;  // a receive time-out set by someone else: the wait was real
    } catch (const GMSocketException& e) {
      // An error during the close is expected and ends the loop without a message.
      if (!s.running) break;
      // An over-long datagram is consumed and only that one is lost. Any
      // other error is the socket's own and would come back at once on
      // every receive: the host's commands are no longer taken.
      if (s.socket.lastRecvError() == EMSGSIZE) continue;
      console("CLogImplement::recvProc->receive failed, host commands are no longer taken: %s\n", e.what());
      break;
    }
    if (!s.running) break;
    if (received == 0 && address[0] == '\0') {
      // No sender: the socket was shut down for reading, not an empty
      // datagram, and every further receive returns at once.
      console("CLogImplement::recvProc->socket shut down, host commands are no longer taken\n");
      break;
    }
    if (received <= 0) continue;  // empty datagram
    uint32_t host_ip;
    uint16_t host_port;
    {
      // Read for each datagram, since the watcher may have loaded another host address meanwhile.
      std::lock_guard<GMLock> hold(config_mutex_);
      host_ip = config_.local_ip_number;
      host_port = config_.local_port;
    }
    if (ipv4TextToNumber(address) != host_ip || port != host_port) {
      foreign_datagrams_.fetch_add(1);
      continue;
    }
    handleHostDatagram(buffer, static_cast<std::size_t>(received));
  }
}

// Compares the file's modification time with that of the last read and parses the file again when
// they differ. A file that cannot be examined is tried again after 1000 ms instead of 2000 ms, and
// the settings in force stay.
void CLogImplement::cfgWatchProc() {
  Session& s = *session_;
  while (s.running) {
    std::string path;
    {
      std::lock_guard<GMLock> hold(config_mutex_);
      path = config_.file_path;
    }
    FileTime now{};
    uint32_t wait_ms = kWatchInterval.ms();
    if (!read_file_time(path, now)) {
      console("获取日志配置文件失败\n");
      wait_ms = kWatchRetryInterval.ms();
    } else if (now != s.config_time) {
      // A reference into the session, so both times must be printed before config_time is
      // overwritten below.
      const FileTime& old = s.config_time;
      console("changed,new time:%u年%u月%u日%u时%u分%u秒\n", now[0], now[1], now[2], now[3], now[4], now[5]);
      console("changed,old time:%u年%u月%u日%u时%u分%u秒\n", old[0], old[1], old[2], old[3], old[4], old[5]);
      std::lock_guard<GMLock> hold(config_mutex_);
      // The text lists are read afresh instead of growing with each re-read.
      config_.include_texts.clear();
      config_.exclude_texts.clear();
      std::string messages;
      bool parsed = parse_log_config(config_, messages);
      if (!messages.empty()) console("%s", messages.c_str());
      if (!parsed) console("fail to parse %s\n", path.c_str());
      publishMasks();
      // Stored even when parsing failed, so a broken file is reported once and not at each round;
      // it is read again after the next change.
      s.config_time = now;
    }
    // The lock is already released here, so callers that need the configuration are not held up
    // during the wait.
    s.watch_event.wait(static_cast<int>(wait_ms));
  }
}

}  // namespace log_sink
