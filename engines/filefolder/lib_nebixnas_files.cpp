// Paths, the stored form of values and the text files of the file-folder engine: escaping,
// encoding and decoding values, reading files into lines, and writing them whole through a
// file without a name (or a temporary file) that is synced, then put in the old one's place, and
// its folder synced; the files of a hold are made durable together (each file's own sync, then its
// link's and its folder's, many at once on several threads), and the files without a name its
// writes take are opened ahead.
// Depends on lib_nebixnas.h, foundation/ (texts, UTF-8), platform/ (files, folders, random) and
// the C++ library's threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "engines/filefolder/lib_nebixnas.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"
#include "platform/env.h"

namespace nebix::filefolder {

namespace {

String ReplaceAllExact(const String& l_Text, const char16_t* l_Old, const String& l_New) {
  const String old(l_Old);
  if (l_Text.find(old) == String::npos) return l_Text;
  String out;
  out.reserve(l_Text.size());
  size_t from = 0;
  for (;;) {
    const size_t at = l_Text.find(old, from);
    if (at == String::npos) break;
    out.append(l_Text, from, at - from);
    out += l_New;
    from = at + old.size();
  }
  out.append(l_Text, from, String::npos);
  return out;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 0;  // lower-case letters and every other character count as 0
}

// Splits at CR LF, CR or LF; a last line without break counts, a final break adds no line.
TStringList SplitText(const String& l_Text) {
  TStringList lines;
  String line;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    const char16_t c = l_Text[i];
    if (c == u'\r' || c == u'\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == u'\r' && i + 1 < l_Text.size() && l_Text[i + 1] == u'\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

platform::Env* Env() { return platform::Env::Default(); }

// Syncs files on threads of its own, many at once: a disk takes many syncs in flight far faster
// than one after another. Its threads start when first needed, up to kMaxThreads, and wait for
// work as long as the process lives. Every database's holds share them.
class TSyncPool {
 public:
  // With the calling thread, 64 syncs in flight at most: a hold names 64 files at a time.
  static constexpr size_t kMaxThreads = THeldWrites::kMaxPending - 1;

  static TSyncPool& Get() {
    // Never destroyed: its threads wait on it until the process ends.
    static TSyncPool* const pool = new TSyncPool;
    return *pool;
  }

  // The jobs of one Run.
  struct TBatch {
    std::mutex Mutex;
    std::condition_variable Done;
    size_t Left = 0;  // jobs not done yet; under Mutex
  };
  // One file to sync, and to close when Close is set (an unnamed file stays open to be named), or
  // the folder of that name when File is null; Synced and Error (the system's error number) say
  // how it went.
  struct TJob {
    std::unique_ptr<platform::File>* File = nullptr;
    const std::string* Folder = nullptr;
    bool Close = true;
    bool Synced = false;
    int Error = 0;
    TBatch* Batch = nullptr;
  };

  // Syncs (and closes) every file of l_Jobs, the calling thread taking its share; returns when all
  // are done.
  void Run(std::vector<TJob>& l_Jobs) {
    TBatch batch;
    batch.Left = l_Jobs.size();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (TJob& job : l_Jobs) {
        job.Batch = &batch;
        queue_.push_back(&job);
      }
      // The calling thread takes one job itself; a thread that cannot start leaves more to it.
      while (threads_ < kMaxThreads && idle_ + 1 < queue_.size()) {
        try {
          std::thread(&TSyncPool::Serve, this).detach();
        } catch (const std::system_error&) {
          break;
        }
        ++threads_;
        ++idle_;  // counted as waiting from the start, so that the loop starts no more than needed
      }
    }
    // One thread woken per job beyond the caller's, not every thread for a few jobs.
    for (size_t i = 1; i < l_Jobs.size(); ++i) work_.notify_one();
    for (;;) {
      TJob* job;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.empty()) break;
        job = queue_.front();
        queue_.pop_front();
      }
      Do(*job);
    }
    std::unique_lock<std::mutex> lock(batch.Mutex);
    batch.Done.wait(lock, [&batch] { return batch.Left == 0; });
  }

 private:
  TSyncPool() = default;

  static void Do(TJob& l_Job) {
    // What an earlier failure on this thread noted stays noted, apart from this file's.
    const int earlier = platform::TakeWriteError();
    l_Job.Synced = l_Job.File != nullptr ? (*l_Job.File)->Sync() : Env()->SyncFolder(*l_Job.Folder);
    l_Job.Error = platform::TakeWriteError();
    if (earlier != 0) platform::NoteWriteError(earlier);
    if (l_Job.File != nullptr && l_Job.Close) l_Job.File->reset();
    TBatch& batch = *l_Job.Batch;
    // Told under its mutex: the caller's batch lives until the caller has seen Left reach 0.
    std::lock_guard<std::mutex> guard(batch.Mutex);
    if (--batch.Left == 0) batch.Done.notify_all();
  }

  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      TJob* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Do(*job);
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued
  std::deque<TJob*> queue_;       // under mutex_
  size_t threads_ = 0;            // under mutex_
  size_t idle_ = 0;               // threads waiting for a job; under mutex_
};

}  // namespace

std::string TempNameBeside(const std::string& l_Target) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t unique = platform::RandomUint64(Env()) ^ (++counter);
  const size_t slash = l_Target.rfind('/');
  return l_Target.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".~" + std::to_string(unique) +
         ".tmp";
}

bool IsTempName(const std::string& l_Name) {
  if (l_Name.size() < 7 || l_Name.compare(0, 2, ".~") != 0 ||
      l_Name.compare(l_Name.size() - 4, 4, ".tmp") != 0)
    return false;
  return std::all_of(l_Name.begin() + 2, l_Name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

String NasEscape(const String& l_Text) {
  String out;
  out.reserve(l_Text.size() + 8);
  for (char16_t c : l_Text) {
    switch (c) {
      case u'#':
        out += u"#24";
        break;
      case 0:
        out += u"#00";
        break;
      case u'\r':
        out += u"#D0";
        break;
      case u'\n':
        out += u"#A0";
        break;
      default:
        out += c;
    }
  }
  return out;
}

String NasUnescape(const String& l_Text) {
  if (l_Text.find(u'#') == String::npos) return l_Text;
  String s = ReplaceAllExact(l_Text, u"#00", String(1, char16_t(0)));
  s = ReplaceAllExact(s, u"#D0", u"\r");
  s = ReplaceAllExact(s, u"#A0", u"\n");
  return ReplaceAllExact(s, u"#24", u"#");
}

String EncodeValue(const String& l_Value) {
  if (l_Value.empty()) return u"04";
  static const char16_t kHex[] = u"0123456789ABCDEF";
  String hex;
  for (unsigned code = l_Value[0]; code != 0 || hex.size() < 2; code >>= 4) {
    hex.insert(hex.begin(), kHex[code & 15]);
  }
  return NasEscape(hex + l_Value.substr(1));
}

String DecodeValue(const String& l_Stored) {
  if (l_Stored.size() < 2) return String();
  const char16_t tag = static_cast<char16_t>(HexDigit(l_Stored[0]) * 16 + HexDigit(l_Stored[1]));
  return NasUnescape(String(1, tag) + l_Stored.substr(2));
}

bool IsSafePathName(const String& l_Name) {
  return !l_Name.empty() && l_Name.find_first_of(String(u"/\\\0", 3)) == String::npos;
}

String RemoveExtension(const String& l_FileName) {
  const size_t dot = l_FileName.rfind(u'.');
  const size_t slash = l_FileName.rfind(u'/');
  if (dot == String::npos || (slash != String::npos && dot < slash)) return l_FileName;
  return l_FileName.substr(0, dot);
}

bool PlainFileExists(const String& l_FileName) {
  platform::FileFacts facts;
  return Env()->GetEntryFacts(StringToUtf8(l_FileName), &facts) && !facts.is_link && !facts.is_dir;
}

bool PlainFolderExists(const String& l_Path) {
  platform::FileFacts facts;
  return Env()->GetEntryFacts(StringToUtf8(l_Path), &facts) && !facts.is_link && facts.is_dir;
}

TStringList ReadLines(const String& l_FileName) {
  if (!PlainFileExists(l_FileName)) return TStringList();
  return SplitText(LoadTextFile(l_FileName));
}

std::unique_ptr<platform::File> TUnnamedStock::Take(const std::string& l_Folder, uint32_t l_Mode) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = std::find_if(folders_.begin(), folders_.end(),
                         [&](const TFolder& f) { return f.Path == l_Folder && f.Mode == l_Mode; });
  if (it == folders_.end()) {
    if (folders_.size() >= kMaxFolders) folders_.erase(folders_.begin());
    folders_.push_back(TFolder{l_Folder, l_Mode, {}, 0});
    it = folders_.end() - 1;
  }
  ++it->Taken;
  if (it->Files.empty()) return nullptr;
  std::unique_ptr<platform::File> file = std::move(it->Files.back());
  it->Files.pop_back();
  return file;
}

void TUnnamedStock::Refill() {
  try {
    std::vector<TFolder> wanted;  // each with the number of files to open as Taken
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (TFolder& folder : folders_) {
        const size_t room = kMaxFiles - std::min(kMaxFiles, folder.Files.size());
        const size_t count = std::min(room, 2 * folder.Taken);
        folder.Taken = 0;
        if (count > 0) wanted.push_back(TFolder{folder.Path, folder.Mode, {}, count});
      }
    }
    for (TFolder& folder : wanted) {
      for (size_t i = 0; i < folder.Taken; ++i) {
        std::unique_ptr<platform::File> file = Env()->OpenUnnamedFile(folder.Path, folder.Mode);
        if (!file) break;
        folder.Files.push_back(std::move(file));
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (TFolder& got : wanted) {
      for (TFolder& folder : folders_) {
        if (folder.Path != got.Path || folder.Mode != got.Mode) continue;
        while (!got.Files.empty() && folder.Files.size() < kMaxFiles) {
          folder.Files.push_back(std::move(got.Files.back()));
          got.Files.pop_back();
        }
      }
    }
  } catch (const std::exception&) {
    // Fewer files ahead: the writes open their own.
  }
}

TUnnamedStock::~TUnnamedStock() {
  std::thread refiller;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    refiller.swap(refiller_);
  }
  asked_.notify_all();
  if (refiller.joinable()) refiller.join();
}

void TUnnamedStock::RefillSoon() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wanted_ = true;
    if (!refiller_.joinable() && !stopping_) {
      try {
        refiller_ = std::thread(&TUnnamedStock::Serve, this);
      } catch (const std::system_error&) {
        // No thread: the writes open their own files.
      }
    }
  }
  asked_.notify_one();
}

void TUnnamedStock::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    asked_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    Refill();
    lock.lock();
  }
}

void TUnnamedStock::Clear() {
  std::vector<TFolder> folders;
  std::lock_guard<std::mutex> guard(mutex_);
  folders_.swap(folders);
}

void THeldWrites::Add(std::unique_ptr<platform::File> l_File, std::string l_Temp, std::string l_Target) {
  pending_.push_back(TPending{std::move(l_File), std::move(l_Temp), std::move(l_Target), false});
}

// Runs the syncs of l_Jobs at once on the pool; false when one failed, whose cause is then told on
// the thread whose writes it fails.
bool SyncAtOnce(std::vector<TSyncPool::TJob>& l_Jobs) {
  TSyncPool::Get().Run(l_Jobs);
  bool synced = true;
  for (const TSyncPool::TJob& job : l_Jobs) {
    if (job.Synced) continue;
    if (synced) platform::NoteWriteError(job.Error);
    synced = false;
  }
  return synced;
}

bool THeldWrites::SyncFiles() {
  bool synced = !failed_;
  // Each file gets a sync of its own, all of them at once on the pool. A file without a name is
  // named only once its own sync returned: without a journal its length reaches the disk with that
  // sync alone, and a name that got there first would list an object without its content.
  std::vector<TSyncPool::TJob> jobs;
  for (TPending& p : pending_) {
    if (p.Synced) continue;
    // Unnamed, it stays open to be named.
    jobs.push_back(TSyncPool::TJob{.File = &p.File, .Close = !p.Temp.empty()});
  }
  if (synced && jobs.size() > 1) {
    synced = SyncAtOnce(jobs);
  } else if (synced && jobs.size() == 1) {
    synced = (*jobs.front().File)->Sync();
  }
  for (TPending& p : pending_) {
    p.Synced = true;
    if (!p.Temp.empty()) p.File.reset();
  }
  if (!synced) failed_ = true;
  return synced;
}

// Syncs the files of l_Linked and the folders of l_Folders at once; false when one failed.
bool SyncLinkedAndFolders(const std::vector<std::unique_ptr<platform::File>*>& l_Linked,
                          const std::vector<std::string>& l_Folders) {
  std::vector<TSyncPool::TJob> jobs;
  jobs.reserve(l_Linked.size() + l_Folders.size());
  for (std::unique_ptr<platform::File>* file : l_Linked)
    jobs.push_back(TSyncPool::TJob{.File = file, .Close = false});
  for (const std::string& folder : l_Folders) jobs.push_back(TSyncPool::TJob{.Folder = &folder});
  return jobs.empty() || SyncAtOnce(jobs);
}

bool THeldWrites::Settle() {
  std::vector<std::unique_ptr<platform::File>*> linked;
  bool synced = Name(linked);
  if (synced && !SyncLinkedAndFolders(linked, {})) synced = false;
  pending_.clear();
  if (!synced) failed_ = true;
  return synced;
}

bool THeldWrites::Name(std::vector<std::unique_ptr<platform::File>*>& l_Linked) {
  bool synced = SyncFiles();
  // Files opened without a name get a link first: their own name at once when that is new (most
  // files of a hold are new objects), else a temporary name beside it. Without a journal a link is
  // on disk only when a sync of the file writes its inode, which the folder's sync does not: the
  // files linked under their own name are synced by the caller together with the folders, those
  // under a temporary name here, before they take the old file's place, so that a name never
  // reaches the disk with an earlier content lost to a link that did not. A file written under a
  // temporary name is named in the second pass, in the order written; a later unnamed file of the
  // same name follows it there.
  std::vector<std::unique_ptr<platform::File>*> to_replace;
  std::vector<const std::string*> named_later;
  for (TPending& p : pending_) {
    if (!p.Temp.empty()) {
      named_later.push_back(&p.Target);
      continue;
    }
    if (!synced) {
      p.File.reset();  // closed unnamed, it is gone
      continue;
    }
    const bool after_named = std::any_of(named_later.begin(), named_later.end(),
                                         [&p](const std::string* l_Target) { return *l_Target == p.Target; });
    if (!after_named && Env()->LinkFile(*p.File, p.Target)) {
      p.Linked = true;
      Note(p.Target, true);
      l_Linked.push_back(&p.File);
      continue;
    }
    if (!Env()->LinkFile(*p.File, p.Temp = TempNameBeside(p.Target))) {
      p.Temp.clear();
      p.File.reset();
      synced = false;
      continue;
    }
    to_replace.push_back(&p.File);
  }
  if (synced && !SyncLinkedAndFolders(to_replace, {})) synced = false;
  for (TPending& p : pending_) {
    if (p.Linked || p.Temp.empty()) continue;
    p.File.reset();
    if (synced && Env()->RenameFile(p.Temp, p.Target, false)) {
      // A new name first, as above.
      Note(p.Target, true);
      continue;
    }
    // A file replaced keeps its old content under the temporary name until the hold is durable,
    // so that a hold that fails can give it back.
    if (synced && Env()->ExchangeFiles(p.Temp, p.Target)) {
      Note(p.Target, false);
      undo_.push_back(TUndo{p.Target, std::move(p.Temp), false});
      continue;
    }
    platform::FileFacts facts;
    const bool existed = synced && Env()->GetEntryFacts(p.Target, &facts);
    if (!synced || !Env()->RenameFile(p.Temp, p.Target, true)) {
      synced = false;
      Env()->RemoveFile(p.Temp);
      continue;
    }
    Note(p.Target, !existed);
  }
  if (!synced) failed_ = true;
  return synced;
}

void THeldWrites::Note(const std::string& l_Path, bool l_New) {
  const size_t slash = l_Path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : l_Path.substr(0, slash);
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
  if (l_New) undo_.push_back(TUndo{l_Path, std::string(), false});
}

bool THeldWrites::Remove(const std::string& l_Target) {
  std::string aside = TempNameBeside(l_Target);
  if (!Env()->RenameFile(l_Target, aside, false)) return false;
  Note(l_Target, false);
  undo_.push_back(TUndo{l_Target, std::move(aside), true});
  return true;
}

bool THeldWrites::SyncAll() { return SyncTogether({this}); }

bool THeldWrites::SyncTogether(const std::vector<THeldWrites*>& l_Holds) {
  bool synced = true;
  for (const THeldWrites* hold : l_Holds) synced = synced && !hold->failed_;
  // Every file named first; then the linked files' syncs and the folders' syncs all at once: a
  // create is answered only when both its link and its name are on disk, in whatever order they
  // got there.
  std::vector<std::unique_ptr<platform::File>*> linked;
  for (THeldWrites* hold : l_Holds) {
    if (!synced) hold->failed_ = true;
    if (!hold->Name(linked)) synced = false;
  }
  std::vector<std::string> folders;
  for (const THeldWrites* hold : l_Holds) {
    for (const std::string& folder : hold->folders_) {
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
  }
  if (synced && !SyncLinkedAndFolders(linked, folders)) synced = false;
  for (THeldWrites* hold : l_Holds) hold->pending_.clear();
  // Latest first, so that a file replaced twice ends with the content it had before the holds.
  for (auto hold = l_Holds.rbegin(); hold != l_Holds.rend(); ++hold) (*hold)->Conclude(synced);
  return synced;
}

bool THeldWrites::Undo(const TUndo& l_Undo) {
  if (l_Undo.Folder) {
    const String folder = Utf8ToString(l_Undo.Path);
    return !PlainFolderExists(folder) || DeleteFolderTree(folder, true);
  }
  if (l_Undo.Old.empty()) return Env()->RemoveFile(l_Undo.Path);
  if (l_Undo.Removed) return Env()->RenameFile(l_Undo.Old, l_Undo.Path, false);
  return Env()->ExchangeFiles(l_Undo.Old, l_Undo.Path);
}

bool THeldWrites::GiveBack(const TUndo& l_Undo) {
  if (!Undo(l_Undo)) return false;
  // A file replaced: the temporary name now holds the content given back.
  if (!l_Undo.Old.empty() && !l_Undo.Removed) Env()->RemoveFile(l_Undo.Old);
  return true;
}

void THeldWrites::TakeLeft(std::vector<TUndo>& l_Into) {
  for (TUndo& undo : left_) l_Into.push_back(std::move(undo));
  left_.clear();
}

void THeldWrites::TakeBackTo(size_t l_Mark) {
  // What cannot be given back now fails the hold and stays in it, to be given back at its end.
  std::vector<TUndo> kept;
  while (undo_.size() > l_Mark) {
    if (!GiveBack(undo_.back())) {
      failed_ = true;
      kept.insert(kept.begin(), std::move(undo_.back()));
    }
    undo_.pop_back();
  }
  for (TUndo& undo : kept) undo_.push_back(std::move(undo));
}

void THeldWrites::Conclude(bool l_Durable) {
  std::vector<bool> given_back(undo_.size(), true);
  if (!l_Durable) {
    // Latest first, so that a name changed twice ends as it was before the hold.
    for (size_t i = undo_.size(); i-- > 0;) given_back[i] = Undo(undo_[i]);
  }
  for (size_t i = 0; i < undo_.size(); ++i) {
    const TUndo& undo = undo_[i];
    // A file removed keeps its content aside until the removal is durable; a file replaced keeps
    // its old content there when it could not be given back, so that nothing is lost.
    if (undo.Old.empty() || (!l_Durable && (undo.Removed || !given_back[i]))) continue;
    Env()->RemoveFile(undo.Old);
  }
  // What could not be given back stays on disk, answered as failed: it is kept to be given back
  // (latest first, as above) before the database takes a change again.
  for (size_t i = undo_.size(); i-- > 0;) {
    if (!given_back[i]) left_.push_back(std::move(undo_[i]));
  }
  // The syncs of a hold run at once, so one that failed does not keep the others' links and names
  // from the disk: what was taken back is synced too (new writes, not the failed one again), so that
  // a write answered as failed is not there after a power loss either. The database takes no
  // change until its folders' syncs succeed anew, whatever these answer.
  if (!l_Durable && !undo_.empty()) {
    for (const std::string& folder : folders_) Env()->SyncFolder(folder);
  }
  folders_.clear();
  undo_.clear();
  failed_ = false;
}

bool WriteLinesAtomic(const String& l_FileName, const TStringList& l_Lines, bool* l_SyncFailed,
                      THeldWrites* l_Later) {
  std::string data;
  // A first line that itself begins with U+FEFF gets a BOM, which the reader drops.
  if (!l_Lines.empty() && !l_Lines.front().empty() && l_Lines.front()[0] == 0xFEFF) data = "\xEF\xBB\xBF";
  for (const String& line : l_Lines) {
    data += StringToUtf8(line, true);
    data += "\r\n";
  }
  const std::string target = StringToUtf8(l_FileName);
  const size_t slash = target.rfind('/');
  platform::OpenOptions options;
  options.create = platform::FileCreate::kCreateNew;
  options.own_new_file = true;
  // Unnamed until it is synced: a sync of a file with a new name may write its folder as well.
  std::string temp;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::unique_ptr<platform::File> file;
  if (l_Later != nullptr && l_Later->Stock != nullptr)
    file = l_Later->Stock->Take(folder, options.create_mode);
  if (!file) file = Env()->OpenUnnamedFile(folder, options.create_mode);
  if (!file) {
    temp = TempNameBeside(target);
    file = Env()->OpenFile(temp, options);
  }
  if (!file) return false;
  if (!file->WriteAt(0, data.data(), data.size())) {
    file.reset();
    if (!temp.empty()) Env()->RemoveFile(temp);
    return false;
  }
  if (l_Later != nullptr) {
    // Its sync is left to the hold, which runs the syncs of all its files at once; its content is
    // on its way to the disk meanwhile.
    file->StartSync();
    l_Later->Add(std::move(file), temp, target);
    return true;
  }
  // Alone: a hold of this one file, made durable at once.
  THeldWrites alone;
  alone.Add(std::move(file), temp, target);
  if (alone.SyncAll()) return true;
  if (l_SyncFailed != nullptr) *l_SyncFailed = true;
  return false;
}

bool FindNamedLine(const TStringList& l_Lines, const String& l_Name, String& l_Value, size_t* l_Index) {
  for (size_t i = 0; i < l_Lines.size(); ++i) {
    const String& line = l_Lines[i];
    const size_t eq = line.find(u'=');
    if (eq == String::npos || eq != l_Name.size()) continue;
    if (UpperCase(line.substr(0, eq)) != UpperCase(l_Name)) continue;
    l_Value = line.substr(eq + 1);
    if (l_Index != nullptr) *l_Index = i;
    return true;
  }
  return false;
}

}  // namespace nebix::filefolder
