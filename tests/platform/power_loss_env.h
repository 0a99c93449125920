// A test Env that remembers what a power loss would keep below one root folder, after the
// fault-injection Env of LevelDB's tests: a file's content counts from its last sync, a folder's
// entries (files and folders made, renamed, removed) from the folder's last sync. PowerLoss()
// rebuilds the root folder as the disk would hold it after the power failed at that moment. With
// StopAfter the machine stops after a number of changes: every later change fails and does not
// happen, so that a loop over the cut points tries every moment of an operation.
// Everything outside the root passes through untouched; so do files the code under test writes
// without the Env (they count as never synced). Installed for one scope with ScopedPowerLossEnv.
//
// A file opened without a name has no link on disk until a sync of it after it was linked writes
// its inode: a file system without a journal keeps the link count only there, and a folder's sync
// does not write the inodes of its entries, so a power loss before then leaves a name that the
// next check of the disk clears. That first sync after its link also writes its folder's entries,
// as such a file system does for a new entry.
//
// A file's content written out (File::WriteOut) counts once any sync below the root succeeds
// after it (a sync flushes the disk's cache), and is lost when the power fails before. Its length
// counts only from a sync of the file itself: without a journal the length is in the inode, which
// only the file's own sync writes, so a file written out and never synced holds nothing after a
// power loss, whatever its pages.
//
// A name whose file's link is not on disk is cleared by the next check of the disk; with
// CheckKeepsUnlinkedNames the check instead counts the name as the file's link and keeps it, as
// e2fsck does, with whatever the file holds on disk.
//
// A failing disk: a sync (or a write-out) can fail once or from some point on, a write can fail
// with ENOSPC.
// A failed sync does what Linux does with the pages it could not write: they are no longer dirty,
// so the file's next sync answers true without writing them (only what was written after the
// failed sync reaches the disk).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace nebix::testing {

class PowerLossEnv : public platform::EnvWrapper {
 public:
  // Everything below l_Root as it is now counts as durable.
  explicit PowerLossEnv(std::string l_Root) : EnvWrapper(platform::Env::Default()), root_(Clean(l_Root)) {
    Baseline();
  }

  // The machine stops after l_Changes more changes below the root (writes, truncations, syncs,
  // creations, links, renames, removals); -1 never.
  void StopAfter(int64_t l_Changes) {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_at_ = l_Changes < 0 ? -1 : changes_ + l_Changes;
  }
  // Changes below the root since the last baseline.
  int64_t Changes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return changes_;
  }
  bool Stopped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return StoppedLocked();
  }

  // The l_Nth sync of a file or folder below the root from now (0: the next one) fails.
  void FailSync(int64_t l_Nth) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_sync_at_ = syncs_ + l_Nth;
  }
  // Every sync of a file or folder from the l_Nth from now on fails.
  void FailSyncsFrom(int64_t l_Nth) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_syncs_from_ = syncs_ + l_Nth;
  }
  // Every write below the root from the l_Nth from now on fails with ENOSPC and writes nothing.
  void FailWritesFrom(int64_t l_Nth) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_writes_from_ = writes_ + l_Nth;
  }
  // The l_Nth write below the root from now (0: the next one) fails with ENOSPC and writes nothing.
  void FailWrite(int64_t l_Nth) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_write_at_ = writes_ + l_Nth;
  }
  // What the check of the disk after a power loss does with a name whose file has no link on
  // disk: keeps it (true) or clears it (false, the default).
  void CheckKeepsUnlinkedNames(bool l_Keep) {
    std::lock_guard<std::mutex> guard(mutex_);
    keep_unlinked_ = l_Keep;
  }
  // The disk works again (what a failed sync dropped stays lost).
  void DiskWorks() {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_sync_at_ = fail_syncs_from_ = fail_writes_from_ = fail_write_at_ = -1;
  }
  // The files below the root written since their last sync.
  std::vector<std::string> Unsynced() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> files;
    for (const auto& [path, node] : current_) {
      if (!nodes_[node].Dirty.empty()) files.push_back(path);
    }
    return files;
  }
  // Syncs below the root that failed so far.
  int64_t FailedSyncs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failed_syncs_;
  }

  // Leaves below the root only what was durable, and counts that as the new baseline (the machine
  // runs again). Call when no handle of a file below the root is open.
  void PowerLoss() {
    std::lock_guard<std::mutex> guard(mutex_);
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) fs::remove_all(entry.path(), ec);
    Rebuild(0, root_, 0);
    BaselineLocked();
  }

  // As PowerLoss, but the folders hold their entries as they are now (a file system's journal may
  // write names made, renamed or removed before their folder is synced); files hold what was
  // synced of them, nothing when never synced.
  void PowerLossKeepingNames() {
    std::lock_guard<std::mutex> guard(mutex_);
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) fs::remove_all(entry.path(), ec);
    for (const auto& [path, node] : current_) {
      if (path == root_) continue;
      if (nodes_[node].Folder) {
        fs::create_directories(path, ec);
      } else {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << OnDisk(nodes_[node]);
      }
    }
    BaselineLocked();
  }

  std::unique_ptr<platform::File> OpenFile(const std::string& p, const platform::OpenOptions& o) override {
    const std::string path = Clean(p);
    if (!Under(path)) return target()->OpenFile(p, o);
    std::lock_guard<std::mutex> guard(mutex_);
    auto known = current_.find(path);
    const bool exists = known != current_.end();
    const bool creates = o.create != platform::FileCreate::kMustExist;
    const bool changes = creates && (!exists || o.create == platform::FileCreate::kCreateOrTruncate);
    if (changes && !Change()) return nullptr;
    auto file = target()->OpenFile(p, o);
    if (!file) return nullptr;
    int node;
    if (exists) {
      node = known->second;
    } else {
      node = NewNode(false);
      current_[path] = node;
    }
    return std::make_unique<Wrapped>(std::move(file), this, node);
  }
  bool RemoveFile(const std::string& p) override {
    const std::string path = Clean(p);
    if (!Under(path)) return target()->RemoveFile(p);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Change() || !target()->RemoveFile(p)) return false;
    current_.erase(path);
    return true;
  }
  bool RenameFile(const std::string& s, const std::string& t, bool r) override {
    const std::string from = Clean(s), to = Clean(t);
    if (!Under(from) && !Under(to)) return target()->RenameFile(s, t, r);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Change() || !target()->RenameFile(s, t, r)) return false;
    Move(from, to);
    return true;
  }
  bool ExchangeFiles(const std::string& a, const std::string& b) override {
    const std::string one = Clean(a), two = Clean(b);
    if (!Under(one) && !Under(two)) return target()->ExchangeFiles(a, b);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Change() || !target()->ExchangeFiles(a, b)) return false;
    const std::string parked = one + "\x01";
    Move(one, parked);
    Move(two, one);
    Move(parked, two);
    return true;
  }
  bool SyncFolder(const std::string& p) override {
    const std::string path = Clean(p);
    if (!Under(path)) return target()->SyncFolder(p);
    std::lock_guard<std::mutex> guard(mutex_);
    auto folder = current_.find(path);
    if (folder == current_.end() || !Change()) return false;
    if (FailsSyncLocked()) return false;  // its entries stay as they were on disk
    if (!target()->SyncFolder(p)) return false;
    FlushLocked();
    KeepEntriesLocked(path);
    return true;
  }
  // An unnamed file is a file of no folder until it is linked; its content counts from its syncs.
  std::unique_ptr<platform::File> OpenUnnamedFile(const std::string& p, uint32_t m) override {
    if (!Under(Clean(p))) return target()->OpenUnnamedFile(p, m);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Change()) return nullptr;
    auto file = target()->OpenUnnamedFile(p, m);
    if (!file) return nullptr;
    const int node = NewNode(false);
    nodes_[node].LinkOnDisk = false;
    return std::make_unique<Wrapped>(std::move(file), this, node);
  }
  bool LinkFile(platform::File& f, const std::string& p) override {
    const std::string path = Clean(p);
    auto* wrapped = dynamic_cast<Wrapped*>(&f);
    if (!Under(path) || wrapped == nullptr) return target()->LinkFile(f, p);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Change() || !target()->LinkFile(*wrapped->f_, p)) return false;
    current_[path] = wrapped->node_;
    nodes_[wrapped->node_].Linked = true;
    nodes_[wrapped->node_].LinkedAt = path;
    return true;
  }
  bool CreateFolder(const std::string& p, uint32_t m, bool n = false) override {
    const std::string path = Clean(p);
    if (!Under(path)) return target()->CreateFolder(p, m, n);
    std::lock_guard<std::mutex> guard(mutex_);
    const bool exists = current_.count(path) != 0;
    if (!exists && !Change()) return false;
    if (!target()->CreateFolder(p, m, n)) return false;
    if (!exists) current_[path] = NewNode(true);
    return true;
  }
  bool RemoveFolder(const std::string& p) override {
    const std::string path = Clean(p);
    if (!Under(path)) return target()->RemoveFolder(p);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Change() || !target()->RemoveFolder(p)) return false;
    current_.erase(path);
    return true;
  }

 private:
  struct Node {
    bool Folder = false;
    std::optional<std::string> Content;  // a file's content as last synced; none: never synced
    std::optional<std::string> Out;      // its content written out since, durable at the next flush
    uint64_t Length = 0;                 // its length as its last own sync left it on disk
    std::map<std::string, int> Entries;  // a folder's entries as last synced
    // A file's ranges written since its last sync, failed or not: what its next sync writes.
    std::vector<std::pair<uint64_t, uint64_t>> Dirty;
    bool LinkOnDisk = true;  // false for a file opened without a name until synced after its link
    bool Linked = false;     // it was given a name since it was opened without one
    std::string LinkedAt;    // that name
  };

  class Wrapped : public platform::File {
   public:
    Wrapped(std::unique_ptr<platform::File> f, PowerLossEnv* env, int node)
        : f_(std::move(f)), env_(env), node_(node) {}
    bool ReadAt(uint64_t o, void* b, size_t n, size_t* g) override { return f_->ReadAt(o, b, n, g); }
    bool WriteAt(uint64_t o, const void* b, size_t n) override {
      std::lock_guard<std::mutex> guard(env_->mutex_);
      const int64_t write = env_->writes_++;
      if (write == env_->fail_write_at_ ||
          (env_->fail_writes_from_ >= 0 && write >= env_->fail_writes_from_)) {
        errno = ENOSPC;
        platform::NoteWriteError(ENOSPC);  // as a file of the system's own notes it
        return false;
      }
      if (!env_->Change() || !f_->WriteAt(o, b, n)) return false;
      env_->nodes_[node_].Dirty.emplace_back(o, n);
      return true;
    }
    bool GetSize(uint64_t* s) override { return f_->GetSize(s); }
    bool Truncate(uint64_t s) override {
      std::lock_guard<std::mutex> guard(env_->mutex_);
      return env_->Change() && f_->Truncate(s);
    }
    bool Sync() override {
      std::lock_guard<std::mutex> guard(env_->mutex_);
      Node* writing = BeginWriting();
      if (writing == nullptr || !f_->Sync()) return false;
      Node& node = *writing;
      env_->FlushLocked();
      node.Content = Written(node, ReadAll(*f_));
      node.Length = node.Content->size();
      if (node.Linked && !node.LinkOnDisk) {
        node.LinkOnDisk = true;
        const std::string folder = node.LinkedAt.substr(0, node.LinkedAt.rfind('/'));
        if (env_->current_.count(folder) != 0) env_->KeepEntriesLocked(folder);
      }
      return true;
    }
    bool WriteOut() override {
      std::lock_guard<std::mutex> guard(env_->mutex_);
      Node* writing = BeginWriting();
      if (writing == nullptr || !f_->WriteOut()) return false;
      writing->Out = Written(*writing, ReadAll(*f_));
      return true;
    }
    bool LockRange(uint64_t o, uint64_t l, bool e) override { return f_->LockRange(o, l, e); }
    bool UnlockRange(uint64_t o, uint64_t l) override { return f_->UnlockRange(o, l); }
    int Descriptor() const override { return f_->Descriptor(); }
    bool ReleaseShare() override { return f_->ReleaseShare(); }
    bool RetakeShare() override { return f_->RetakeShare(); }

   private:
    friend class PowerLossEnv;
    // A sync or write-out of the file begins: null when the machine has stopped or the failing disk
    // fails it (the pages it could not write are then dropped: no later sync writes them).
    Node* BeginWriting() {
      if (!env_->Change()) return nullptr;
      Node& node = env_->nodes_[node_];
      if (env_->FailsSyncLocked()) {
        node.Dirty.clear();
        return nullptr;
      }
      return &node;
    }
    // What the disk holds of the node once its dirty ranges of l_Now are written (they are then
    // clean).
    static std::string Written(Node& l_Node, const std::string& l_Now) {
      const bool before = l_Node.Out || l_Node.Content;
      std::string disk = l_Node.Out ? *l_Node.Out : l_Node.Content ? *l_Node.Content : std::string();
      // Never written: nothing of it reached the disk but what this writes.
      if (!before) l_Node.Dirty.assign(1, {0, l_Now.size()});
      disk.resize(l_Now.size(), '\0');
      for (const auto& [offset, length] : l_Node.Dirty) {
        if (offset < l_Now.size())
          disk.replace(offset, std::min<uint64_t>(length, l_Now.size() - offset), l_Now, offset,
                       std::min<uint64_t>(length, l_Now.size() - offset));
      }
      l_Node.Dirty.clear();
      l_Node.Out.reset();
      return disk;
    }
    std::unique_ptr<platform::File> f_;
    PowerLossEnv* env_;
    int node_;
  };

  static std::string Clean(std::string l_Path) {
    for (size_t at; (at = l_Path.find("//")) != std::string::npos;) l_Path.erase(at, 1);
    while (l_Path.size() > 1 && l_Path.back() == '/') l_Path.pop_back();
    return l_Path;
  }
  static std::string ReadAll(platform::File& l_File) {
    std::string content;
    char buf[65536];
    for (;;) {
      size_t got = 0;
      if (!l_File.ReadAt(content.size(), buf, sizeof buf, &got) || got == 0) return content;
      content.append(buf, got);
    }
  }

  bool Under(const std::string& l_Path) const {
    return l_Path == root_ || (l_Path.size() > root_.size() && l_Path.compare(0, root_.size(), root_) == 0 &&
                               l_Path[root_.size()] == '/');
  }
  // Counts one sync of a file or folder; true (errno EIO) when the failing disk fails it.
  bool FailsSyncLocked() {
    const int64_t sync = syncs_++;
    if (sync != fail_sync_at_ && (fail_syncs_from_ < 0 || sync < fail_syncs_from_)) return false;
    ++failed_syncs_;
    errno = EIO;
    platform::NoteWriteError(EIO);
    return true;
  }
  bool StoppedLocked() const { return stop_at_ >= 0 && changes_ >= stop_at_; }
  // Counts one change; false when the machine has stopped (the change must not happen).
  bool Change() {
    if (StoppedLocked()) return false;
    ++changes_;
    return true;
  }
  int NewNode(bool l_Folder) {
    nodes_.push_back(Node{l_Folder, std::nullopt, std::nullopt, 0, {}, {}, true, false, {}});
    return static_cast<int>(nodes_.size() - 1);
  }
  // A sync flushed the disk's cache: what was written out is durable.
  void FlushLocked() {
    for (Node& node : nodes_) {
      if (node.Out) node.Content = std::move(node.Out);
      node.Out.reset();
    }
  }
  // The entries of the folder l_Path (in current_) as they are now count as on disk.
  void KeepEntriesLocked(const std::string& l_Path) {
    std::map<std::string, int> entries;
    const std::string prefix = l_Path + "/";
    for (const auto& [name, node] : current_) {
      if (name.compare(0, prefix.size(), prefix) == 0 && name.find('/', prefix.size()) == std::string::npos)
        entries[name.substr(prefix.size())] = node;
    }
    nodes_[current_.at(l_Path)].Entries = std::move(entries);
  }
  // Moves l_From and everything below it to l_To in the current tree.
  void Move(const std::string& l_From, const std::string& l_To) {
    std::map<std::string, int> moved;
    const std::string prefix = l_From + "/";
    for (auto it = current_.begin(); it != current_.end();) {
      if (it->first == l_From || it->first.compare(0, prefix.size(), prefix) == 0) {
        moved[l_To + it->first.substr(l_From.size())] = it->second;
        it = current_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [name, node] : moved) current_[name] = node;
  }

  void Baseline() {
    std::lock_guard<std::mutex> guard(mutex_);
    BaselineLocked();
  }
  void BaselineLocked() {
    nodes_.clear();
    current_.clear();
    changes_ = 0;
    stop_at_ = -1;
    syncs_ = writes_ = failed_syncs_ = 0;
    fail_sync_at_ = fail_syncs_from_ = fail_writes_from_ = fail_write_at_ = -1;
    current_[root_] = NewNode(true);
    Scan(root_, 0);
  }
  void Scan(const std::string& l_Folder, int l_Node) {
    std::vector<platform::DirEntry> entries;
    if (!target()->ListFolder(l_Folder, &entries)) return;
    for (const auto& entry : entries) {
      const std::string path = l_Folder + "/" + entry.name;
      const bool folder = entry.facts.is_dir && !entry.facts.is_link;
      const int node = NewNode(folder);
      current_[path] = node;
      nodes_[l_Node].Entries[entry.name] = node;
      if (folder) {
        Scan(path, node);
      } else {
        std::ifstream in(path, std::ios::binary);
        nodes_[node].Content = std::string(std::istreambuf_iterator<char>(in), {});
        nodes_[node].Length = nodes_[node].Content->size();
      }
    }
  }
  void Rebuild(int l_Node, const std::string& l_Path, int l_Depth) {
    if (l_Depth > 64) return;
    for (const auto& [name, node] : nodes_[l_Node].Entries) {
      const std::string path = l_Path + "/" + name;
      // A name whose file has no link on disk: cleared, unless the check keeps it.
      if (!nodes_[node].LinkOnDisk && !keep_unlinked_) continue;
      if (nodes_[node].Folder) {
        std::filesystem::create_directory(path);
        Rebuild(node, path, l_Depth + 1);
      } else {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << OnDisk(nodes_[node]);
      }
    }
  }

  // What a file holds on disk: its synced content as long as its own last sync left it.
  static std::string OnDisk(const Node& l_Node) {
    std::string content = l_Node.Content.value_or(std::string());
    content.resize(l_Node.Length, '\0');
    return content;
  }

  const std::string root_;
  std::mutex mutex_;
  bool keep_unlinked_ = false;  // see CheckKeepsUnlinkedNames
  std::vector<Node> nodes_;
  std::map<std::string, int> current_;  // what the process sees now: path -> node
  int64_t changes_ = 0;
  int64_t stop_at_ = -1;
  // The failing disk: syncs and writes below the root so far, and from which on they fail.
  int64_t syncs_ = 0;
  int64_t writes_ = 0;
  int64_t fail_sync_at_ = -1;
  int64_t fail_syncs_from_ = -1;
  int64_t fail_writes_from_ = -1;
  int64_t fail_write_at_ = -1;
  int64_t failed_syncs_ = 0;
};

class ScopedPowerLossEnv {
 public:
  explicit ScopedPowerLossEnv(PowerLossEnv* l_Env) : previous_(platform::Env::SetDefaultForTesting(l_Env)) {}
  ~ScopedPowerLossEnv() { platform::Env::SetDefaultForTesting(previous_); }
  ScopedPowerLossEnv(const ScopedPowerLossEnv&) = delete;
  ScopedPowerLossEnv& operator=(const ScopedPowerLossEnv&) = delete;

 private:
  platform::Env* previous_;
};

}  // namespace nebix::testing
