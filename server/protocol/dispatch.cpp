// The dispatcher of the cloud server: one command document in, one reply document out, and the
// batch of "nebix.transaction" (see server/protocol/cloud_server.h). Depends on foundation/ (XML model,
// strings, URL-safe Base64), model/ (the time bound) and platform/ (operator log).
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/lib_chain.h"
#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "front/lib_nebix.h"
#include "model/followed_structure.h"
#include "model/query_limit.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "platform/write_faults.h"
#include "server/protocol/cloud_server.h"
#include "server/protocol/transactions.h"
#include "server/registry/request_write.h"

namespace nebix {

using namespace std::string_view_literals;

namespace {

// The reply of a handler that raised: only "value" -999 and the message.
std::string CriticalErrorReply(const String& l_CommandWord) {
  auto reply = NewReplyDocument();
  reply->AddNode(u"RESULT");
  reply->ActiveNode->SetValue(u"value", int64_t{-999});
  reply->ActiveNode->SetText(u"message", kCriticalErrorMessage + l_CommandWord);
  return reply->AsBase64Bytes(true);
}

void LogHandlerException(const String& l_CommandWord, const char* l_What) {
  platform::OperatorMessage("nebix-Befehl " + StringToUtf8(l_CommandWord) + ": " + l_What);
}

bool ValueMeansSuccess(const String& l_Value) { return l_Value == u"0"sv || l_Value == u"True"sv; }

// How long a command waits for a database's Lock without the queue moving: longer than any request
// holds it, so a waiter behind requests cut at the time bound gets its turn.
std::chrono::milliseconds LockIdleWait(const TDatabase& l_Database) {
  return std::max(kTransactionTurnWait, std::chrono::milliseconds(l_Database.QueryLimitMs + 5000));
}

// The database's Lock into l_Lock, waited for as LockWhileMoving does; false when not taken.
template <class TLock>
bool TakeLock(TDatabase& l_Database, bool l_Exclusive, std::chrono::steady_clock::time_point l_Deadline,
              TLock& l_Lock) {
  if (!l_Database.Lock.LockWhileMoving(l_Exclusive, l_Deadline, LockIdleWait(l_Database))) return false;
  l_Lock = TLock(l_Database.Lock, std::adopt_lock);
  return true;
}

// Waits until no other connection's transaction is open on the database and takes its Lock
// exclusively. A transaction begins only under that Lock, so the owner is checked again once the
// Lock is held: one that another connection began between the wait and the Lock sends the writer
// back to waiting. False (Lock not held) when the way or the Lock stays blocked past l_Deadline.
bool TakeWriteTurn(TDatabase& l_Database, int32_t l_Connection,
                   std::chrono::steady_clock::time_point l_Deadline,
                   std::unique_lock<TDatabaseLock>& l_Lock) {
  for (;;) {
    const auto left = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(l_Deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(0));
    if (!l_Database.Transaction.WaitTurn(l_Connection, left)) return false;
    if (!TakeLock(l_Database, true, l_Deadline, l_Lock)) return false;
    const int32_t owner = l_Database.Transaction.Owner();
    if (owner < 0 || owner == l_Connection) return true;
    l_Lock.unlock();
    if (std::chrono::steady_clock::now() >= l_Deadline) return false;
  }
}

std::string DatabaseLogName(const std::shared_ptr<TDatabase>& l_Database);
std::string DatabasePath(const std::shared_ptr<TDatabase>& l_Database);

// Gives back a duty's write lock. The writes it held may reach the file only then: one that fails
// is logged as a failed write of the database (once per cause), as inside the command.
void ReleaseWrites(front::IWriteDuty& l_Duty, const std::shared_ptr<TDatabase>& l_Database) {
  platform::TWriteFaultScope faults(DatabaseLogName(l_Database), DatabasePath(l_Database));
  l_Duty.Release();
  const int error = platform::TakeWriteError();
  platform::NoteWriteError(error);
  faults.Finish(false);
  // The line of the writes that the turn then answers as failed names the same cause: not logged
  // again.
  platform::NoteWriteError(error);
}

// The turn of a database's write group: its Lock, exclusively, and its engine's write lock with the
// duty to sync, so that the writes of a turn check the file's state once and share one sync.
class TGroupTurn final : public TWriteGroup::TTurn {
 public:
  TGroupTurn(TNebixServer& l_Server, const std::shared_ptr<TDatabase>& l_Database)
      : server_(l_Server), database_(l_Database) {}

  bool Take(const TWriteGroup::TWrite& l_Leader) override {
    // A transaction whose owner is gone would keep every writer waiting.
    EndAbandonedTransaction(server_, database_);
    if (!TakeLock(*database_, true, l_Leader.Deadline, lock_)) return false;
    if (front::TDatabaseEngine* engine = database_->dbe.get()) duty_ = engine->HoldWrites();
    return true;
  }
  // A transaction begins only under Lock: its owner stays the same for the whole turn.
  bool MayRun(const TWriteGroup::TWrite& l_Write) override {
    const int32_t owner = database_->Transaction.Owner();
    return owner < 0 || owner == l_Write.Connection;
  }
  void Give() override {
    // The Lock goes back even when the engine's release throws.
    struct TUnlock {
      std::unique_lock<TDatabaseLock>& Lock;
      ~TUnlock() {
        if (Lock.owns_lock()) Lock.unlock();
      }
    } unlock{lock_};
    if (duty_) ReleaseWrites(*duty_, database_);
  }
  // The turn's writes are answered as written only once on disk. A sync that fails is logged here,
  // on the thread that met it, so that the line names the system's cause.
  bool Finish() override {
    std::unique_ptr<front::IWriteDuty> duty = std::move(duty_);
    if (!duty || duty->Sync()) return true;
    platform::NoteSyncFailed(DatabaseLogName(database_), DatabasePath(database_));
    return false;
  }
  bool Moving() override { return database_->Lock.MovedWithin(LockIdleWait(*database_)); }

 private:
  TNebixServer& server_;
  const std::shared_ptr<TDatabase>& database_;
  std::unique_lock<TDatabaseLock> lock_;
  std::unique_ptr<front::IWriteDuty> duty_;
};

// Whether the command's operation succeeded: as its handler said, else by RESULT's "value".
bool CallSucceeded(const TCommandCall& l_Call) {
  return l_Call.Succeeded.has_value() ? *l_Call.Succeeded
                                      : ValueMeansSuccess(l_Call.Result->GetText(u"value", String()));
}

// The database as the operator log names it: its file's name.
std::string DatabaseLogName(const std::shared_ptr<TDatabase>& l_Database) {
  if (!l_Database) return std::string();
  const std::u16string_view file = l_Database->FileName;
  return StringToUtf8(file.substr(file.find_last_of(u"/\\") + 1));
}

// The database's file (or folder), whose disk's free room the fault lines read.
std::string DatabasePath(const std::shared_ptr<TDatabase>& l_Database) {
  if (!l_Database || !l_Database->dbe) return std::string();
  return StringToUtf8(l_Database->dbe->GetFileName());
}

// Answers a command of a connection whose transaction was ended for it (its owner's time-out) and
// is still to be ended by it: 4, without running; a "begintransaction" counts a level, and the
// "endtransaction" of its last level answers what the transaction came to, as an end that ran
// does. False, answering nothing, for any other command.
bool AnsweredForEndedTransaction(TDatabase& l_Database, TCommandCall& l_Call) {
  TTransactionState& state = l_Database.Transaction;
  if (!state.EndedFor(l_Call.Connection)) return false;
  l_Call.ForEndedTransaction = true;
  l_Call.SetValue(int64_t{4});
  l_Call.SetOutcome(false);
  if (l_Call.CommandWord == u"begintransaction"sv) {
    state.EndedLevelBegun(l_Call.Connection);
  } else if (l_Call.CommandWord == u"endtransaction"sv) {
    const std::optional<TTransactionOutcome> outcome = state.EndedLevelEnded(l_Call.Connection);
    if (!outcome) {
      l_Call.InnerLevelEnded = true;
      return true;
    }
    l_Call.TransactionOutcome = *outcome;
    l_Call.SetOutcome(*outcome == TTransactionOutcome::kWritten);
    if (l_Call.Batch != nullptr && *outcome != TTransactionOutcome::kWritten)
      l_Call.SetValue(int64_t{TransactionOutcomeCode(*outcome)});
  }
  return true;
}

// Runs a command whose turn has come: on its database if that is still open (closed while the
// command waited, it finds none), keeping its connection's transaction alive. A change that fails
// while the database's transaction is open (in a batch, whichever connection sent it) marks the
// transaction failed, with the turn still held, so its end writes nothing of it. l_SyncLater: a
// duty syncs the command's writes after it (a turn, a batch), and only that sync may say in the
// fault lines that writing works again.
void RunInTurn(TNebixServer& l_Server, const TCommandEntry& l_Entry, TCommandCall& l_Call,
               const std::shared_ptr<TDatabase>& l_Database, bool l_SyncLater = false) {
  if (l_Database && l_Database->State.load() == 1) l_Call.Database = l_Database;
  // Its transaction may have been ended for it while the command waited for its turn.
  if (l_Call.Database && AnsweredForEndedTransaction(*l_Call.Database, l_Call)) return;
  if (l_Call.Database) l_Call.Database->Transaction.NoteUse(l_Call.Connection);
  TakeUnknownStructure();  // a note left by an earlier command of this thread
  // A failed write (a full disk) is logged once per database and cause, not once per request.
  platform::TWriteFaultScope faults(DatabaseLogName(l_Database), DatabasePath(l_Database));
  (l_Server.*l_Entry.Handler)(l_Call);
  const bool succeeded = CallSucceeded(l_Call);
  // A change of an object that the disk failed answers -1005, not the failure of a refused one; so
  // does the end of a batch's transaction whose commit the disk failed.
  const bool unwritten_end = l_Call.CommandWord == u"endtransaction"sv && l_Call.Batch != nullptr &&
                             l_Call.TransactionOutcome == TTransactionOutcome::kNotWritten;
  if (!succeeded &&
      (l_Call.CommandWord == u"updateobject"sv || l_Call.CommandWord == u"deleteobject"sv || unwritten_end)) {
    const int error = platform::TakeWriteError();
    platform::NoteWriteError(error);  // still the cause that the operator log names
    if (error != 0) l_Call.SetValue(int64_t{kErrWriteFailed});
  }
  // A command that asked for the other side's structure runs again and decides then.
  if (l_Entry.Changes && l_Call.Database && !l_Call.StructureWanted) {
    if (succeeded) {
      l_Call.Database->Transaction.MarkChanged();
    } else {
      l_Call.Database->Transaction.MarkFailed();
    }
  }
  faults.Finish(!l_SyncLater && l_Entry.Access == TCommandAccess::kWrite && l_Entry.Changes && succeeded);
}

// The reply as it was before the handler ran: RESULT with the request's texts and "value" 4.
void ResetReply(TCommandCall& l_Call) {
  pugi::xml_node result = l_Call.Result->Node;
  for (pugi::xml_node next = result.next_sibling(); next; next = result.next_sibling())
    result.parent().remove_child(next);
  for (pugi::xml_attribute a = result.first_attribute(); a;) {
    const pugi::xml_attribute next = a.next_attribute();
    const std::string_view name = a.name();
    if (name != "command" && name != "dbconnection" && name != "device" && name != "remoteip")
      result.remove_attribute(a);
    a = next;
  }
  l_Call.SetValue(int64_t{4});
  l_Call.Succeeded.reset();
}

// The document a batch member's reply is built in: never sent, so its values stay plain.
std::unique_ptr<TXML> NewMemberReply() { return TXML::Create(kReplyTitle, kReplyVersion, true, String()); }

// A reply document as it was made: everything after its options goes, so that one document serves
// every member of a batch (or every command of a thread) instead of one being built and freed for each.
void EmptyReply(TXML& l_Reply) {
  l_Reply.ActiveNodeFree();
  pugi::xml_node root = l_Reply.RootNode;
  const pugi::xml_node options = root.child("XMLOPTIONS");
  for (pugi::xml_node next = options.next_sibling(); next; next = options.next_sibling())
    root.remove_child(next);
}

// The document of this thread's sent replies: built once and emptied after each command, rather
// than built and freed for every one. A command that began while it is in use (none does so today)
// builds its own.
struct TThreadReply {
  std::unique_ptr<TXML> Doc;
  bool InUse = false;
};
thread_local TThreadReply t_reply;

// Holds the thread's reply document for one command and empties it afterwards, also when the
// command ends by an exception. A document that no longer has the layout of a new reply (its tree
// freed, or nodes left beside ROOT) is dropped, and the next command builds one anew.
class TThreadReplyHold {
 public:
  TThreadReplyHold() {
    if (t_reply.InUse) return;
    if (!t_reply.Doc) t_reply.Doc = NewReplyDocument();
    t_reply.InUse = true;
    held_ = true;
  }
  ~TThreadReplyHold() {
    if (!held_) return;
    TXML& doc = *t_reply.Doc;
    const pugi::xml_node root = doc.xml.first_child();
    if (root && root == doc.RootNode && !root.next_sibling() &&
        root.first_child().name() == std::string_view("XMLOPTIONS")) {
      EmptyReply(doc);
    } else {
      t_reply.Doc.reset();
    }
    t_reply.InUse = false;
  }
  TThreadReplyHold(const TThreadReplyHold&) = delete;
  TThreadReplyHold& operator=(const TThreadReplyHold&) = delete;
  // The held document; null when another command of this thread holds it.
  TXML* Doc() const { return held_ ? t_reply.Doc.get() : nullptr; }

 private:
  bool held_ = false;
};

}  // namespace

TCommandHead ReadCommandHead(const TXML& l_Request) {
  TCommandHead head;
  head.Command = l_Request.GetNodeDirect(u"COMMAND");
  if (head.Command) {
    head.Word = LowerCase(head.Command->GetText(u"command", String()));
    head.ID = head.Command->GetText(u"dbconnection", String());
  }
  return head;
}

bool TCommandCall::WantsStructure(front::TDatabaseEngine& l_dbe, bool l_Missed) {
  if (!l_Missed || StructureRead || !l_dbe.FollowsOtherSide()) return false;
  StructureWanted = true;
  return true;
}

std::string TNebixServer::ExecuteCommand(THttpPagerEvent& l_Event) {
  TCommandOutcome outcome;
  std::string reply;
  RunCommand(l_Event, l_Event.Xml.get(), nullptr, outcome, &reply);
  return reply;
}

void TNebixServer::RunCommand(THttpPagerEvent& l_Event, TXML* l_Request, const TBatchHold* l_Batch,
                              TCommandOutcome& l_Outcome, std::string* l_Reply, TCommandHead* l_Head,
                              TXML* l_MemberReply) {
  l_Outcome = TCommandOutcome();
  if (l_Reply != nullptr) l_Reply->clear();
  if (l_Request == nullptr) return;
  // The command's statements and scans are bounded from when it asks for its database, its wait
  // included: whatever is queued ahead of a command ends within one bound of its coming.
  const TRequestTimeBound bound;
  // A reply that is not sent (a batch's member) keeps its values plain: coding them in Base64 only
  // to read "value" back would be work nobody uses.
  const bool sent = l_Reply != nullptr;
  std::unique_ptr<TXML> own_reply;
  std::optional<TThreadReplyHold> thread_reply;
  TXML* reply = l_MemberReply;
  if (sent) thread_reply.emplace();
  if (sent && thread_reply->Doc() != nullptr) {
    reply = thread_reply->Doc();
  } else if (sent || reply == nullptr) {
    own_reply = sent ? NewReplyDocument() : NewMemberReply();
    reply = own_reply.get();
  } else {
    EmptyReply(*reply);
  }
  reply->AddNode(u"RESULT");

  TCommandCall call(l_Event, *l_Request, *reply);
  call.Batch = l_Batch;
  call.Result = std::make_unique<TXmlNode>(reply->ActiveNode->Node, reply->CaseInsensitive, reply->IsBase64);
  TCommandHead read;
  if (l_Head == nullptr) {
    read = ReadCommandHead(*l_Request);
    l_Head = &read;
  }
  // A document without COMMAND answers as one with an empty command word.
  call.Command = std::move(l_Head->Command);
  if (!call.Command)
    call.Command = std::make_unique<TXmlNode>(pugi::xml_node(), l_Request->CaseInsensitive, false);
  call.CommandWord = l_Head->Word;
  const String& dbconnection = l_Head->ID;
  const String device = call.Param(u"device");
  const String remote_ip = l_Event.RemoteIP();
  call.Connection = Connections->GetConnectionHandle(dbconnection);
  if (!device.empty()) StoreIP(device, remote_ip);

  if (sent) {
    call.Result->SetText(u"command", call.CommandWord);
    call.Result->SetText(u"dbconnection", dbconnection);
    call.Result->SetText(u"device", device);
    call.Result->SetText(u"remoteip", remote_ip);
  }
  l_Event.HtmlType = u"text/xml";
  call.SetValue(int64_t{4});

  const TCommandEntry* entry = FindCommand(call.CommandWord);

  if (call.CommandWord == u"opendatabase"sv) {
    // Not guarded here: an exception while opening travels to the hook, which answers 500.
    int32_t connection = -1;
    const String flag = call.Param(u"aux-concurrentusercount");
    if (coreOpenDatabase(call.Param(u"username"), device, call.Param(u"database"),
                         call.Param(u"clientfilepath"), flag != u"0", connection)) {
      call.SetValue(int64_t{0});
      TUserConnection record;
      Connections->GetConnection(connection, record);
      call.Result->SetText(u"dbconnection", record.ConnectionID);
      call.SetOutcome(true);
    } else {
      call.SetValue(int64_t{connection});
      call.SetOutcome(false);
    }
  } else {
    // The database is declared before its locks, so it is let go of after them.
    std::shared_ptr<TDatabase> database;
    std::shared_lock<TDatabaseLock> read_lock;
    std::unique_lock<TDatabaseLock> write_lock;
    try {
      if (entry != nullptr && !entry->NeedsConnection) {
        if (entry->Handler != nullptr) (this->*entry->Handler)(call);
      } else if (!Connections->IsValid(call.Connection)) {
        call.SetValue(int64_t{-1049});
        call.SetOutcome(false);
      } else if (entry == nullptr || entry->Handler == nullptr) {
        call.SetOutcome(false);  // unknown (or not yet served) command word: value stays 4
      } else {
        bool turn = true;
        bool ran = false;
        bool held = false;  // the batch's duty syncs the command's writes
        if (entry->Access != TCommandAccess::kNone) {
          call.dbHandle = Connections->GetDbHandle(call.Connection);
          if (LocalDB->GetDB(call.dbHandle, database)) {
            held = l_Batch != nullptr && l_Batch->Holds(database.get());
            // An owner silent past the time-out loses its transaction at its own next command
            // too, a read as well as a write, and that command does not run.
            if (!held && database->Transaction.OwnedBy(call.Connection))
              EndAbandonedTransaction(*this, database);
            if (database->State.load() == 1 && AnsweredForEndedTransaction(*database, call)) {
              call.Database = database;
              ran = true;
            }
            if (!ran && entry->Grouped && entry->Access == TCommandAccess::kWrite && !held &&
                database->Transaction.Owner() < 0) {
              // Outside transactions, small writes share the turns of the database's write group.
              auto work = [&] { RunInTurn(*this, *entry, call, database, true); };
              TRequestWrite write(call.Connection, std::chrono::steady_clock::now() + kTransactionTurnWait,
                                  work);
              TGroupTurn group_turn(*this, database);
              switch (write.Run(database->Writes, group_turn)) {
                case TWriteGroup::TResult::kDone:
                  ran = true;
                  // Answered as written only once on disk: the turn's one sync covers it.
                  if (!write.Durable()) {  // the turn's Finish logged why
                    call.SetValue(int64_t{kErrWriteFailed});
                    call.SetOutcome(false);
                  } else if (entry->Changes && CallSucceeded(call)) {
                    platform::NoteWriteSucceeded(DatabaseLogName(database), DatabasePath(database));
                  }
                  break;
                case TWriteGroup::TResult::kNoTurn:
                  turn = false;
                  break;
                case TWriteGroup::TResult::kAlone:
                  break;  // another connection's transaction began: the command waits for it below
              }
            }
            if (!ran && turn && !held) {
              if (call.CommandWord == u"endtransaction"sv) {
                // Only the owner ends a transaction, so this never waits for another connection's:
                // from any other connection it answers 4 at once and ends nothing.
                turn = false;
                if (database->Transaction.OwnedBy(call.Connection)) {
                  EndAbandonedTransaction(*this, database);
                  turn = TakeLock(*database, true, std::chrono::steady_clock::now() + kTransactionTurnWait,
                                  write_lock);
                }
              } else if (entry->Access == TCommandAccess::kWrite) {
                // A transaction whose owner is gone would keep every writer waiting.
                EndAbandonedTransaction(*this, database);
                turn = TakeWriteTurn(*database, call.Connection,
                                     std::chrono::steady_clock::now() + kTransactionTurnWait, write_lock);
              } else {
                turn = TakeLock(*database, false, std::chrono::steady_clock::now() + kTransactionTurnWait,
                                read_lock);
              }
            }
          }
        }
        if (!turn) {
          // The database stayed locked too long: another transaction, or a long write.
          call.SetOutcome(false);
        } else if (!ran) {  // not already run in the write group's turn
          RunInTurn(*this, *entry, call, database, held);
        }
        if (turn && call.StructureWanted && database) {
          // The other side's structure is read again with the database held exclusively (no other
          // command uses the copy meanwhile), then the command runs once more.
          call.StructureWanted = false;
          call.StructureRead = true;
          if (read_lock.owns_lock()) read_lock.unlock();
          bool exclusive = write_lock.owns_lock() || (l_Batch != nullptr && l_Batch->Holds(database.get()));
          if (!exclusive) {
            const auto deadline = std::chrono::steady_clock::now() + kTransactionTurnWait;
            exclusive = entry->Access == TCommandAccess::kWrite
                            ? TakeWriteTurn(*database, call.Connection, deadline, write_lock)
                            : TakeLock(*database, true, deadline, write_lock);
          }
          ResetReply(call);
          if (!exclusive) {
            call.SetOutcome(false);
          } else {
            if (database->dbe) database->dbe->ReloadStructure();
            RunInTurn(*this, *entry, call, database, held);
          }
        }
      }
    } catch (const std::exception& e) {
      LogHandlerException(call.CommandWord, e.what());
      l_Outcome.Succeeded = false;
      l_Outcome.Value = u"-999";
      call.Command.reset();
      call.Result.reset();
      if (l_Reply != nullptr) *l_Reply = CriticalErrorReply(call.CommandWord);
      return;
    } catch (...) {
      LogHandlerException(call.CommandWord, "unknown exception");
      l_Outcome.Succeeded = false;
      l_Outcome.Value = u"-999";
      call.Command.reset();
      call.Result.reset();
      if (l_Reply != nullptr) *l_Reply = CriticalErrorReply(call.CommandWord);
      return;
    }
  }

  l_Outcome.Value = call.Result->GetText(u"value", String());
  l_Outcome.Succeeded = CallSucceeded(call);
  l_Outcome.TransactionOutcome = call.TransactionOutcome;
  l_Outcome.InnerLevelEnded = call.InnerLevelEnded;
  l_Outcome.ForEndedTransaction = call.ForEndedTransaction;
  l_Outcome.Database = call.Database;
  const bool body_written = call.BodyWritten;
  call.Command.reset();
  call.Result.reset();
  // The thread's document is emptied for the next command instead of freed.
  if (!body_written && l_Reply != nullptr) *l_Reply = reply->AsBase64Bytes(own_reply != nullptr);
}

// ---------------------------------------------------------------------------------------------
// The batch

namespace {

// One line of a batch as a command document: URL-safe Base64 or plain XML. Null when it does not
// parse or decodes to nothing; a plain line that is not UTF-8 clears l_Utf8.
std::unique_ptr<TXML> LineDocument(std::string_view l_Line, bool& l_Utf8) {
  std::unique_ptr<TXML> doc;
  if (l_Line[0] != '<') {
    doc = TXML::CreateFromUtf8(SafeBase64DecodeToUtf8(l_Line), 0);
  } else if (IsValidUtf8(l_Line)) {
    doc = TXML::CreateFromUtf8(l_Line, 0);
  } else {
    l_Utf8 = false;
  }
  if (doc && !doc->xml.document_element()) doc.reset();
  return doc;
}

// Appends the command documents of a text between the two tags: one per line. A line that does not
// parse leaves a null entry.
void AppendTextDocuments(std::string_view l_Text, std::vector<std::unique_ptr<TXML>>& l_Documents,
                         bool& l_Utf8) {
  size_t start = 0;
  while (start <= l_Text.size()) {
    size_t end = l_Text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = l_Text.size();
    std::string_view line = l_Text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20) line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) line.remove_suffix(1);
    if (line.empty()) continue;
    l_Documents.push_back(LineDocument(line, l_Utf8));
  }
}

// The command documents of a batch payload, in order. The TRANSACTION element holds Base64 lines (as
// the cloud client sends them) and plain ROOT documents; a payload that is one ROOT document is a
// batch of one. A plain ROOT runs from the payload's own tree. l_Utf8 is cleared when a document's
// text or values are not UTF-8.
std::vector<std::unique_ptr<TXML>> BatchDocuments(TXML& l_Payload, bool& l_Utf8) {
  std::vector<std::unique_ptr<TXML>> documents;
  // Its plain documents are read from the payload's own text.
  l_Utf8 = !l_Payload.RefersToNoCharacter;
  const pugi::xml_node top = l_Payload.xml.document_element();
  if (!top) return documents;
  if (SameTextTrim(Utf8ToString(top.name()), u"ROOT")) {
    documents.push_back(TXML::CreateView(top, 0));
    return documents;
  }
  for (pugi::xml_node child = top.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      AppendTextDocuments(child.value(), documents, l_Utf8);
    } else if (child.type() == pugi::node_element) {
      if (SameTextTrim(Utf8ToString(child.name()), u"ROOT")) {
        documents.push_back(TXML::CreateView(child, 0));
      } else {
        documents.push_back(nullptr);  // not a command document: it cannot run
      }
    }
  }
  for (const auto& doc : documents) {
    if (doc && !doc->ValuesAreUtf8()) l_Utf8 = false;
  }
  return documents;
}

}  // namespace

std::string TNebixServer::ExecuteBatch(THttpPagerEvent& l_Event) {
  if (!l_Event.Xml) return std::string();
  bool utf8 = true;
  std::vector<std::unique_ptr<TXML>> documents = BatchDocuments(*l_Event.Xml, utf8);
  if (!utf8) {
    // A piece that cannot be read as the client wrote it: the batch runs nothing.
    l_Event.RefuseCommandDocument(true);
    return std::string();
  }

  // Each document's head, read once: the batch and the command itself go by it.
  std::vector<TCommandHead> lines(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    if (documents[i]) lines[i] = ReadCommandHead(*documents[i]);
  }

  // The databases of the batch's connections, in handle order, each once.
  std::vector<std::pair<int32_t, std::shared_ptr<TDatabase>>> found;
  std::vector<int32_t> connections;
  for (size_t i = 0; i < documents.size(); ++i) {
    if (!documents[i] || lines[i].ID.empty()) continue;
    // A batch's lines mostly name one connection: it is looked up once.
    if (i > 0 && lines[i - 1].ID == lines[i].ID) continue;
    const int32_t connection = Connections->GetConnectionHandle(lines[i].ID);
    if (connection < 0) continue;
    std::shared_ptr<TDatabase> db;
    const int32_t handle = Connections->GetDbHandle(connection);
    if (!LocalDB->GetDB(handle, db)) continue;
    if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.second == db; })) {
      found.emplace_back(handle, db);
      connections.push_back(connection);
    }
  }
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return found[a].first < found[b].first; });

  TBatchHold hold;
  std::vector<std::unique_lock<TDatabaseLock>> locks;
  bool turn = true;
  for (size_t i : order) EndAbandonedTransaction(*this, found[i].second);
  // First the way of every database, waited for without holding a Lock, then every Lock in handle
  // order; a transaction begun meanwhile by another connection sends the batch back to waiting.
  // When the way stays blocked, no Lock is held and nothing runs.
  // The batch as a whole holds its databases no longer than one statement may run, counted from
  // when it asks for them.
  const TRequestTimeBound bound;
  const auto deadline = std::chrono::steady_clock::now() + kTransactionTurnWait;
  for (;;) {
    for (size_t i : order) {
      const auto left = std::max(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
          std::chrono::milliseconds(0));
      if (!found[i].second->Transaction.WaitTurn(connections[i], left)) turn = false;
    }
    if (!turn) break;
    bool clear = true;
    for (size_t i : order) {
      locks.emplace_back();
      if (!TakeLock(*found[i].second, true, deadline, locks.back())) {
        turn = false;
        break;
      }
      const int32_t owner = found[i].second->Transaction.Owner();
      if (owner >= 0 && owner != connections[i]) clear = false;
    }
    if (!turn) {
      locks.clear();
      break;
    }
    if (clear) break;
    locks.clear();
    if (std::chrono::steady_clock::now() >= deadline) {
      turn = false;
      break;
    }
  }
  if (turn) {
    for (size_t i : order) hold.Databases.push_back(found[i].second);
  }
  // Each held database's transaction as the batch found it, and whether the batch changed the
  // database: a sync of the batch that fails takes back only what the batch wrote.
  struct TBatchStart {
    std::shared_ptr<TDatabase> Database;
    bool Open = false;           // a transaction was open
    uint64_t Serial = 0;         // its number
    bool ChangedBefore = false;  // a change of it was written before the batch
    bool Wrote = false;          // a change (or a kept end) of the batch succeeded on the database
    bool DiskFailed = false;     // a write of the batch on it, or its sync, failed on the disk (-1005)
  };
  std::vector<TBatchStart> starts;
  for (const auto& database : hold.Databases) {
    const TTransactionState& state = database->Transaction;
    const bool open = state.Owner() >= 0;
    starts.push_back({database, open, state.Serial(), open && state.Changed()});
  }
  auto start_of = [&](const std::shared_ptr<TDatabase>& l_Database) -> TBatchStart* {
    for (TBatchStart& start : starts) {
      if (l_Database && start.Database == l_Database) return &start;
    }
    return nullptr;
  };
  // Each engine's write lock is taken once for the whole batch rather than once per object, with
  // the duty to sync: the batch's writes sync once, after it, rather than each on its own.
  std::vector<std::unique_ptr<front::IWriteDuty>> duties;
  std::vector<std::shared_ptr<TDatabase>> duty_databases;
  for (const auto& database : hold.Databases) {
    if (front::TDatabaseEngine* engine = database->dbe.get()) {
      duties.push_back(engine->HoldWrites());
      duty_databases.push_back(database);
    }
  }

  // The batch answers 0 only when every command did what it asked for, else the value of its first
  // failure: the client takes 0 for "written", and a batch whose commands failed is not. Beside it,
  // each "endtransaction" that ended a transaction (or found none) says whether it was written, so
  // that a client learns it also when another command of the batch failed.
  bool all_succeeded = true;
  String first_failure;
  const std::unique_ptr<TXML> member_reply = NewMemberReply();
  // What each listed end came to, and its database: decided only after the batch's syncs.
  struct TListedEnd {
    TTransactionOutcome Outcome;
    std::shared_ptr<TDatabase> Database;
    bool ChangedBefore = false;  // its transaction had a change written before the batch
  };
  std::vector<TListedEnd> transactions;
  // The connection ids whose "begintransaction" failed or came after the batch's bound, with the
  // levels begun since: none of their commands runs up to the "endtransaction" of that level, which
  // fails (an inner level of a transaction the connection owns: it is not listed).
  struct TRefused {
    String ID;
    int Levels;
    bool Inner;
  };
  std::vector<TRefused> refused;
  // The batch holds its databases no longer than the shortest bound among them, counted from when
  // it asked for them: past it, no further command runs but the ends and closes, which only let go,
  // and the transactions open on them are not written.
  int64_t limit_ms = 0;
  for (const auto& database : hold.Databases) {
    if (database->QueryLimitMs > 0 && (limit_ms == 0 || database->QueryLimitMs < limit_ms))
      limit_ms = database->QueryLimitMs;
  }
  const int64_t batch_deadline = StatementDeadlineMs(limit_ms);
  bool past_bound = false;
  // Whether the connection of a batch line owns its database's transaction, or is still to end one
  // that was ended for it.
  auto in_transaction = [&](const String& l_ID) {
    const int32_t connection = Connections->GetConnectionHandle(l_ID);
    std::shared_ptr<TDatabase> database;
    if (connection < 0 || !LocalDB->GetDB(Connections->GetDbHandle(connection), database)) return false;
    return database->Transaction.OwnedBy(connection) || database->Transaction.EndedFor(connection);
  };
  if (!turn) {
    all_succeeded = false;
    first_failure = u"4";  // another connection's transaction stayed open: nothing ran
    for (const TCommandHead& line : lines) {
      if (line.Word == u"endtransaction") transactions.push_back({TTransactionOutcome::kNotWritten, nullptr});
    }
  } else {
    for (size_t i = 0; i < documents.size(); ++i) {
      const std::unique_ptr<TXML>& doc = documents[i];
      TCommandOutcome outcome;
      const String& word = lines[i].Word;
      const String& id = lines[i].ID;
      const TCommandEntry* entry = FindCommand(word);
      if (!past_bound && batch_deadline != 0 && platform::Env::Default()->SteadyMillis() >= batch_deadline) {
        past_bound = true;
        for (const auto& database : hold.Databases) database->Transaction.MarkFailed();
      }
      auto skip = std::find_if(refused.begin(), refused.end(), [&](const TRefused& r) { return r.ID == id; });
      if (doc && skip != refused.end() && (entry == nullptr || entry->NeedsConnection)) {
        outcome.Value = u"4";
        if (word == u"begintransaction") {
          ++skip->Levels;
        } else if (word == u"endtransaction" && --skip->Levels == 0) {
          if (skip->Inner) {
            outcome.InnerLevelEnded = true;
          } else {
            outcome.TransactionOutcome = TTransactionOutcome::kNotWritten;
          }
          refused.erase(skip);
        } else if (word == u"endtransaction") {
          outcome.InnerLevelEnded = true;  // of a level that never began: no transaction of its own
        }
      } else if (doc && past_bound && word != u"endtransaction" && word != u"closedatabase") {
        outcome.Value = u"4";
        if (word == u"begintransaction") refused.push_back({id, 1, in_transaction(id)});
      } else if (doc) {
        // Each command runs as if it had come alone; its reply is not built, and an exception
        // (only an opening lets one through) ends that command alone.
        try {
          RunCommand(l_Event, doc.get(), &hold, outcome, nullptr, &lines[i], member_reply.get());
        } catch (const std::exception& e) {
          LogHandlerException(u"opendatabase", e.what());
          outcome.Succeeded = false;
          outcome.Value = u"-999";
        } catch (...) {
          LogHandlerException(u"opendatabase", "unknown exception");
          outcome.Succeeded = false;
          outcome.Value = u"-999";
        }
        // A level begun for a transaction that was ended for its connection is counted there.
        if (word == u"begintransaction" && !outcome.Succeeded && !outcome.ForEndedTransaction)
          refused.push_back({id, 1, false});
        if (TBatchStart* start = start_of(outcome.Database)) {
          // A transaction's end that kept it wrote what the transaction changed, where the changes
          // wait for it (a kind without transactions wrote each one as it came).
          front::TDatabaseEngine* engine = start->Database->dbe.get();
          const bool end_writes = word == u"endtransaction" && engine != nullptr && engine->RollsBack();
          if (entry != nullptr && entry->Access == TCommandAccess::kWrite && (entry->Changes || end_writes) &&
              outcome.Succeeded)
            start->Wrote = true;
          if (outcome.Value == IntToStrSafe(kErrWriteFailed)) start->DiskFailed = true;
        }
      } else {
        outcome.Value = u"4";  // a piece that does not parse runs nothing
      }
      // Each end of a transaction, or of none, says what it came to; a change that failed inside
      // the transaction has marked it in the database's transaction state, so its end wrote nothing.
      if (word == u"endtransaction" && !outcome.InnerLevelEnded) {
        const TBatchStart* start = start_of(outcome.Database);
        transactions.push_back({outcome.TransactionOutcome.value_or(TTransactionOutcome::kNotWritten),
                                outcome.Database,
                                start != nullptr && start->Open && start->ChangedBefore &&
                                    outcome.Database->Transaction.Serial() == start->Serial});
      }
      if (!outcome.Succeeded && all_succeeded) {
        all_succeeded = false;
        // A client reads the answer as a number, so a failure whose own answer is no number
        // other than 0 (an "updateobject" answers "") is answered 4.
        const int32_t number = StrToIntSafe(outcome.Value);
        first_failure = number != 0 && IntToStrSafe(number) == outcome.Value ? outcome.Value : String(u"4");
      }
    }
  }
  for (size_t d = 0; d < duties.size(); ++d) ReleaseWrites(*duties[d], duty_databases[d]);
  locks.clear();  // before the hold lets go of the databases
  for (size_t d = 0; d < duties.size(); ++d) {
    const std::shared_ptr<TDatabase>& database = duty_databases[d];
    TBatchStart* start = start_of(database);
    const bool wrote = start != nullptr && start->Wrote;
    if (duties[d]->Sync()) {
      if (wrote) platform::NoteWriteSucceeded(DatabaseLogName(database), DatabasePath(database));
      continue;
    }
    // A batch that changed nothing on the database has nothing that sync could lose (an earlier
    // write that failed stops the next change, not a batch that only begins or reads).
    if (!wrote) continue;
    platform::NoteSyncFailed(DatabaseLogName(database), DatabasePath(database));
    start->DiskFailed = true;
    if (all_succeeded) {
      all_succeeded = false;
      first_failure = IntToStrSafe(kErrWriteFailed);
    }
    // Every write that sync covered failed: a transaction ended as written in the batch was not,
    // and of a kind without transactions only the changes written before the batch stay.
    front::TDatabaseEngine* engine = database->dbe.get();
    const bool rolls_back = engine == nullptr || engine->RollsBack();
    for (TListedEnd& end : transactions) {
      if (end.Database != database) continue;
      if (rolls_back) {
        if (end.Outcome == TTransactionOutcome::kWritten) end.Outcome = TTransactionOutcome::kNotWritten;
      } else if (end.Outcome == TTransactionOutcome::kWritten ||
                 end.Outcome == TTransactionOutcome::kChangeByChange) {
        end.Outcome =
            end.ChangedBefore ? TTransactionOutcome::kChangeByChange : TTransactionOutcome::kNotWritten;
      }
    }
    // A transaction begun before the batch and still open has failed.
    TTransactionState& state = database->Transaction;
    if (start->Open && state.Owner() >= 0 && state.Serial() == start->Serial)
      state.BatchSyncFailed(start->ChangedBefore);
  }
  // A transaction that a batch answered -1005 began and left open is given back at once: a client
  // takes the failure for its begin's and sends the batch again, which would nest in it, and a
  // begin answered as failed opens nothing.
  for (const TBatchStart& start : starts) {
    const TTransactionState& state = start.Database->Transaction;
    const int32_t owner = state.Owner();
    if (start.DiskFailed && owner >= 0 && (!start.Open || state.Serial() != start.Serial))
      AbandonTransaction(start.Database, owner, false);
  }
  duties.clear();

  auto reply = NewReplyDocument();
  reply->AddNode(u"RESULT");
  if (all_succeeded) {
    reply->ActiveNode->SetValue(u"value", int64_t{0});
  } else {
    reply->ActiveNode->SetText(u"value", first_failure);
  }
  if (!transactions.empty()) {
    String list;
    for (const TListedEnd& end : transactions)
      list += (list.empty() ? u"" : u" ") + IntToStrSafe(TransactionOutcomeCode(end.Outcome));
    reply->ActiveNode->SetText(u"transactions", list);
  }
  l_Event.HtmlType = u"text/xml";
  return reply->AsBase64Bytes(true);
}

}  // namespace nebix
