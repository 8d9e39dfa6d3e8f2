// What the provider's ZooKeeper layer shares with its callers: node kinds,
// the listing entry, the namespace record fields it reads, the completion
// interfaces of the node operations and the seam through which abandoned
// files' contents are removed from the cluster.
//
// Completion contract (every interface below): exactly one call per
// accepted request; immediate failures (no session, bad arguments) are
// reported on the calling thread before the operation returns, everything
// else on a ZooKeeper completion thread, a thread of the xlock pool or the
// session's timer thread. Texts and data passed to a completion are valid
// only during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <cstring>
#include <vector>

namespace zk {

enum NodeKind : int { kUnknownKind = 0, kFileKind = 1, kDirectoryKind = 2 };

enum class PathForm { kNamespace, kSystem };  // namespace paths get suffix letters; system paths are node names

// A retry budget that means: never reconnect for this request.
inline constexpr uint32_t kNoReconnect = 0xFFFFFFFFu;

// Longest node name and caller path kept.
inline constexpr size_t kMaxNodeName = 1023;

// The 104-byte namespace record, as far as this layer reads it.
inline constexpr size_t kRecordSize = 104;
inline constexpr size_t kRecordStateOffset = 2;   // non-zero while a file is being created
inline constexpr size_t kRecordKindOffset = 3;    // bit 7: file
inline constexpr size_t kRecordTargetOffset = 8;  // 68 bytes: the file's cluster name (UTF-8)
inline constexpr size_t kRecordTargetSize = 68;
inline constexpr size_t kRecordOwnerOffset = 76;  // 20 bytes: the owner's name (UTF-8)
inline constexpr size_t kRecordOwnerSize = 20;

inline bool record_is_file(const char* data, int length) {
  return length > static_cast<int>(kRecordKindOffset) && (static_cast<uint8_t>(data[kRecordKindOffset]) & 0x80) != 0;
}
inline bool record_in_creation(const char* data, int length) {
  return length > static_cast<int>(kRecordStateOffset) && data[kRecordStateOffset] != 0;
}

// One child of a listing: its name (zero-terminated, suffix letter
// stripped for namespace paths) and up to 440 bytes of its node data,
// zero-filled behind the data; byte 131 is byte 3 of a namespace record.
struct ChildNodeEntry {
  char name[128];
  char data[440];
};
static_assert(sizeof(ChildNodeEntry) == 568);
static_assert(offsetof(ChildNodeEntry, data) == 128);

// What an attempt of a create or a rename leaves for the same request's
// next attempt, made after the connection was lost: whether a change went
// to the server (its answer may be what was lost), the node it made and
// that node's bytes. A repetition that finds exactly that node knows the
// change as its own earlier success. One request's; used by one attempt at
// a time.
struct AttemptMemo {
  bool sent = false;
  std::string node;
  std::string data;
  std::string replaced_cluster_name;  // a rename's replaced contents, to remove
};

}  // namespace zk

class IGetNodeDataNT {
 public:
  // `data`/`length`: the node's data; `version`: its ZooKeeper data version
  // (the one to pass to a set that must not lose a concurrent change).
  virtual void on_get_node_data(int error, const char* path, const char* data, int length, int32_t version,
                                void* context) = 0;

 protected:
  ~IGetNodeDataNT() = default;
};

class ISetNodeDataNT {
 public:
  virtual void on_set_node_data(int error, const char* path, void* context) = 0;

 protected:
  ~ISetNodeDataNT() = default;
};

class ICreateNodeNT {
 public:
  // `existing`/`length`: the existing file's data when error is 17 and a
  // file of that name exists; else null and 0.
  virtual void on_create_node(int error, const char* path, void* context, const char* existing, int length) = 0;

 protected:
  ~ICreateNodeNT() = default;
};

class IDeleteNodeNT {
 public:
  virtual void on_delete_node(int error, const char* path, void* context) = 0;

 protected:
  ~IDeleteNodeNT() = default;
};

class IRenameNodeNT {
 public:
  virtual void on_rename_node(int error, const char* source, const char* destination, void* context) = 0;

 protected:
  ~IRenameNodeNT() = default;
};

class IGetChildrenNT {
 public:
  virtual void on_get_children(int error, const char* path, const std::vector<zk::ChildNodeEntry>& entries,
                               void* context) = 0;

 protected:
  ~IGetChildrenNT() = default;
};

// The answer of a content removal: exactly one call.
class IContentRemovedNT {
 public:
  virtual void on_content_removed(int error) = 0;

 protected:
  ~IContentRemovedNT() = default;
};

// Removes a file's contents from the cluster (the cluster access library's
// file deletion). `owner_record` is the owner's user record node
// ("/sys/users/<name>"), `cluster_name` the contents' name (ANSI text).
// Must answer `done` exactly once; it may answer inside the call.
class IContentRemover {
 public:
  virtual void remove_content(const char* owner_record, const char* cluster_name, IContentRemovedNT* done) = 0;

 protected:
  ~IContentRemover() = default;
};
