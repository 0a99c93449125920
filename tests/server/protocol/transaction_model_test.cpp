// Model-based test of transactions: random sequences (fixed seeds) of "begintransaction",
// "endtransaction", writes, failing writes, reads, "ping", closing and reopening from three
// connections of one database, alone and in batches, with now and then a kill -9 and restart of the
// server, on every kind: native, SQLite and chained (whose data lives on a second server) with
// transactions, file-folder and web (where MariaDB and PHP are installed) without. After every step the
// answers (each command's `value`, a batch's `value` and `transactions`) and what a reader sees are checked
// against a small reference model; at the end of each sequence every connection closes and what is stored is
// read anew. A failure names the kind, the seed and the steps so far, so it can be run again alone.
//
// The suite runs a few hundred sequences; VELMORA_TRANSACTION_SEQUENCES sets how many per kind
// (bench/transaction-model.sh runs many more), VELMORA_TRANSACTION_SEED the first seed and
// VELMORA_TRANSACTION_KIND one kind alone.
//
// What the model leaves out, because it would wait: a single "begintransaction" or write of a
// connection while another owns the transaction (it waits up to 30 s for its turn; other tests
// show that), and a batch whose first connection is not the owner (the batch waits likewise).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"
#include "web/web_peer.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

enum class TOp { kBegin, kEnd, kWrite, kFailWrite, kRead, kPing, kClose, kReopen, kKill };

const char* OpName(TOp l_Op) {
  switch (l_Op) {
    case TOp::kBegin:
      return "begin";
    case TOp::kEnd:
      return "end";
    case TOp::kWrite:
      return "write";
    case TOp::kFailWrite:
      return "failwrite";
    case TOp::kRead:
      return "read";
    case TOp::kPing:
      return "ping";
    case TOp::kClose:
      return "close";
    case TOp::kReopen:
      return "reopen";
    case TOp::kKill:
      return "kill";
  }
  return "?";
}

struct TStep {
  TOp Op;
  int Conn;  // 0..2; unused by ping and kill
};

// What must be stored and seen. Levels of the open transaction keep their own count of changes, as
// an inner level given back takes its changes with it.
struct TModel {
  bool Transactional = true;    // false: each change is stored at once (file-folder)
  bool ReadsSeePending = true;  // false: a chained database's changes wait on this server
  int Committed = 0;
  int Owner = -1;
  std::vector<int> Levels;  // changes per open level
  bool Failed = false;
  bool Changed = false;  // a change of the open transaction succeeded

  int Visible() const {
    int n = Committed;
    if (ReadsSeePending)
      for (int l : Levels) n += l;
    return n;
  }
  // True when a single command of the connection would wait for another's transaction.
  bool Waits(int l_Conn) const { return Owner >= 0 && Owner != l_Conn; }
  void Begin(int l_Conn) {
    if (Owner != l_Conn) {
      Owner = l_Conn;
      Levels.clear();
      Failed = false;
      Changed = false;
    }
    Levels.push_back(0);
  }
  void Write() {
    if (Owner >= 0) Changed = true;
    if (Owner >= 0 && Transactional) {
      ++Levels.back();
    } else {
      ++Committed;
    }
  }
  void FailWrite() {
    if (Owner >= 0) Failed = true;
  }
  // The owner's end: the transaction's code when its last level ended, -1 for an inner level.
  int End() {
    const int changes = Levels.back();
    Levels.pop_back();
    if (!Levels.empty()) {
      if (!Failed) Levels.back() += changes;
      return -1;
    }
    int code = 0;
    if (!Transactional) {
      code = !Failed ? 0 : Changed ? 6 : 4;
    } else if (Failed) {
      code = 4;
    } else {
      Committed += changes;
    }
    Owner = -1;
    Failed = false;
    Changed = false;
    return code;
  }
  void Abandon() {
    Owner = -1;
    Levels.clear();
    Failed = false;
    Changed = false;
  }
};

int SequencesPerKind() {
  const char* text = std::getenv("VELMORA_TRANSACTION_SEQUENCES");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 50;
}

unsigned FirstSeed() {
  const char* text = std::getenv("VELMORA_TRANSACTION_SEED");
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 1;
}

// How often the cases came up, printed at the end: a run that never met a case tells nothing of it.
struct TSeen {
  int Steps = 0, Batches = 0, Refused = 0, Kills = 0, Listed[7] = {};
};

class TransactionModel : public TChainedServers {
 protected:
  TSeen seen_;
  TWebPeer* web_ = nullptr;  // the web kind's script and database server; null without them

  // One sequence on a new database of the kind; false (with a failure naming the seed) when an
  // answer or what is seen differs from the model.
  bool RunSequence(const std::string& l_Kind, unsigned l_Seed, bool l_MayKill) {
    std::mt19937 random(l_Seed);
    log_.str(std::string());
    kind_ = l_Kind;
    seed_ = l_Seed;
    model_ = TModel();
    model_.Transactional = l_Kind != "file-folder" && l_Kind != "web";
    model_.ReadsSeePending = l_Kind != "chained";
    if (!MakeDatabase()) return Check("making the database", "failed", "done");
    for (int c = 0; c < 3; ++c) conns_[c] = OpenClient(*a_, name_, false);
    observer_ = OpenClient(*a_, name_, false);

    bool killed = false;
    const int steps = 8 + static_cast<int>(random() % 10);
    for (int s = 0; s < steps; ++s) {
      if (l_MayKill && !killed && random() % 6 == 0) {
        killed = true;
        if (!Kill()) return false;
      } else if (random() % 4 == 0) {
        if (!Batch(random)) return false;
      } else {
        if (!Single(NextSingle(random))) return false;
      }
      ++seen_.Steps;
      if (!Check("a reader sees", Count(*observer_), model_.Visible())) return false;
    }
    // Every connection closes: an open transaction is given back, and what was written stays.
    for (auto& c : conns_) {
      if (c) c->Send(u"closedatabase");
      c.reset();
    }
    observer_->Send(u"closedatabase");
    model_.Abandon();
    log_ << "| all closed ";
    auto reader = OpenClient(*a_, name_, false);
    const bool ok = Check("stored after closing", Count(*reader), model_.Committed);
    reader->Send(u"closedatabase");
    return ok;
  }

 private:
  bool MakeDatabase() {
    if (kind_ == "chained") {
      const String remote = UniqueDbName("model", ".nebixdbx");
      auto direct = OpenClient(*b_, remote);
      if (direct->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}) != u"0") return false;
      direct->Send(u"closedatabase");
      name_ = UniqueDbName("model", ".nebixcloud");
      WriteConnectionFile(*a_, name_, "server=" + Url(*b_) + "\r\ndatabase=" + StringToUtf8(remote) + "\r\n");
      return true;
    }
    if (kind_ == "web") {
      name_ = UniqueDbName("model", ".nebixphp");
      const std::string file = StringToUtf8(name_);
      const std::string database = "velmora_" + file.substr(0, file.size() - 9);
      // A user of its own for each database: the peer grants a new user its one database.
      const std::string user = file.substr(0, file.size() - 9);
      if (web_ == nullptr || !web_->CreateUser(user, "geheim", database)) return false;
      std::ofstream(a_->LocalDbFolder() + "/" + file)
          << "Database=" << database << "\r\nUserName=" << user
          << "\r\nPassword=geheim\r\nHost=" << web_->Host() << "\r\nPort=" << web_->ScriptPort()
          << "\r\nService=nebix.php\r\n";
    } else {
      name_ = UniqueDbName("model", kind_ == "SQLite"   ? ".nebixdbx"
                                    : kind_ == "native" ? ".nebix"
                                                        : ".nebixnas");
    }
    auto maker = OpenClient(*a_, name_);
    const bool ok = maker->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}) == u"0";
    maker->Send(u"closedatabase");
    return ok;
  }

  int Count(const TClient& l_Client) {
    const String count = l_Client.Send(u"objectcount", {{u"types", u"Posten"}}).Result(u"objectcount");
    return count == u"<absent>" ? -1 : std::stoi(StringToUtf8(count));
  }

  bool Check(const char* l_What, const std::string& l_Got, const std::string& l_Want) {
    if (l_Got == l_Want) return true;
    ADD_FAILURE() << kind_ << " seed " << seed_ << ": " << l_What << " " << l_Got << ", model " << l_Want
                  << "\n  steps: " << log_.str();
    return false;
  }
  bool Check(const char* l_What, int l_Got, int l_Want) {
    return Check(l_What, std::to_string(l_Got), std::to_string(l_Want));
  }

  // A single step the model can foresee without waiting.
  TStep NextSingle(std::mt19937& l_Random) {
    for (;;) {
      TStep step{static_cast<TOp>(l_Random() % 8), static_cast<int>(l_Random() % 3)};
      const bool open = conns_[step.Conn] != nullptr;
      if (step.Op == TOp::kReopen) {
        if (!open) return step;
        continue;
      }
      if (step.Op == TOp::kPing) return step;
      if (!open) continue;
      const bool waits = step.Op == TOp::kBegin || step.Op == TOp::kWrite || step.Op == TOp::kFailWrite;
      if (waits && model_.Waits(step.Conn)) continue;
      return step;
    }
  }

  std::unique_ptr<TXML> Document(const TStep& l_Step) {
    const TClient& c = *conns_[l_Step.Conn];
    switch (l_Step.Op) {
      case TOp::kBegin:
        return c.Command(u"begintransaction");
      case TOp::kEnd:
        return c.Command(u"endtransaction");
      case TOp::kWrite:
        return c.UpdateDocument(u"CREATE", u"Posten", String(), {{u"text", u"neu"}});
      case TOp::kFailWrite:
        return c.UpdateDocument(u"CREATE", u"Fehlt", String(), {{u"text", u"nie"}});
      case TOp::kRead:
        return c.Command(u"objectcount", {{u"types", u"Posten"}});
      case TOp::kClose:
        return c.Command(u"closedatabase");
      default:
        return TServerHarness::Command(u"ping");
    }
  }

  bool Single(const TStep& l_Step) {
    log_ << OpName(l_Step.Op) << l_Step.Conn << " ";
    if (l_Step.Op == TOp::kReopen) {
      conns_[l_Step.Conn] = OpenClient(*a_, name_, false);
      return !conns_[l_Step.Conn]->Connection().empty() || Check("reopen", "no connection", "a connection");
    }
    auto doc = Document(l_Step);
    const THarnessReply reply = a_->Post(*doc);
    const std::string value = StringToUtf8(reply.Value());
    const int c = l_Step.Conn;
    switch (l_Step.Op) {
      case TOp::kBegin:
        model_.Begin(c);
        return Check("begin answers", value, "4");
      case TOp::kEnd:
        if (model_.Owner == c) model_.End();
        return Check("end answers", value, "4");
      case TOp::kWrite:
        model_.Write();
        return Check("write answers", value, "0");
      case TOp::kFailWrite:
        model_.FailWrite();
        return Check("failing write answers", value == "0" ? "0" : "failure", "failure");
      case TOp::kRead:
        return Check("count answers", Count(*conns_[c]), model_.Visible());
      case TOp::kClose:
        if (model_.Owner == c) model_.Abandon();
        conns_[c].reset();
        return Check("close answers", value, "0");
      default:
        return Check("ping answers", value, "0");
    }
  }

  // A batch of 1 to 6 commands; while a connection owns the transaction, its command comes first
  // (else the batch would wait for it).
  bool Batch(std::mt19937& l_Random) {
    std::vector<TStep> steps;
    std::vector<bool> open(3);
    for (int c = 0; c < 3; ++c) open[c] = conns_[c] != nullptr;
    const int n = 1 + static_cast<int>(l_Random() % 6);
    while (static_cast<int>(steps.size()) < n) {
      TStep step{static_cast<TOp>(l_Random() % 7), static_cast<int>(l_Random() % 3)};
      if (step.Op == TOp::kReopen) step.Op = TOp::kPing;
      if (step.Op != TOp::kPing && !open[step.Conn]) continue;
      if (steps.empty() && model_.Owner >= 0) step.Conn = model_.Owner;
      if (steps.empty() && step.Op == TOp::kPing && model_.Owner >= 0) continue;
      if (step.Op == TOp::kClose) open[step.Conn] = false;
      steps.push_back(step);
    }
    log_ << "[ ";
    for (const TStep& s : steps) log_ << OpName(s.Op) << s.Conn << " ";
    log_ << "] ";

    std::vector<std::unique_ptr<TXML>> docs;
    std::vector<TXML*> batch;
    for (const TStep& s : steps) {
      docs.push_back(Document(s));
      batch.push_back(docs.back().get());
    }
    const THarnessReply reply = a_->PostBatch(batch);

    // The model of the batch: refused connections skip up to the end of their refused level.
    std::string first_failure;
    std::string transactions;
    std::vector<int> refused(3, 0);
    auto fail = [&](const std::string& l_Value) {
      if (first_failure.empty()) first_failure = l_Value;
    };
    ++seen_.Batches;
    auto listed = [&](int l_Code) {
      ++seen_.Listed[l_Code];
      transactions += (transactions.empty() ? "" : " ") + std::to_string(l_Code);
    };
    for (const TStep& s : steps) {
      const int c = s.Conn;
      if (s.Op != TOp::kPing && refused[c] > 0) {
        fail("4");
        if (s.Op == TOp::kBegin) ++refused[c];
        if (s.Op == TOp::kEnd && --refused[c] == 0) listed(4);
        continue;
      }
      switch (s.Op) {
        case TOp::kBegin:
          if (model_.Waits(c)) {
            ++seen_.Refused;
            refused[c] = 1;
            fail("4");
          } else {
            model_.Begin(c);
          }
          break;
        case TOp::kEnd:
          if (model_.Owner != c) {
            fail("4");
            listed(4);
          } else {
            const bool failed = model_.Failed;
            const int code = model_.End();
            if (code < 0) {
              if (failed) fail("4");
            } else {
              listed(code);
              if (code != 0) fail(std::to_string(code));
            }
          }
          break;
        case TOp::kWrite:
          model_.Write();
          break;
        case TOp::kFailWrite:
          model_.FailWrite();
          fail("4");
          break;
        case TOp::kClose:
          if (model_.Owner == c) model_.Abandon();
          conns_[c].reset();
          break;
        default:
          break;
      }
    }
    const std::string value = first_failure.empty() ? "0" : first_failure;
    if (!Check("the batch answers", StringToUtf8(reply.Value()), value)) return false;
    return Check("its transactions", StringToUtf8(reply.Result(u"transactions", u"")), transactions);
  }

  // Ends the server as a crash would and starts it again: what was written stays, an open
  // transaction is gone, and every connection is opened anew.
  bool Kill() {
    log_ << "kill ";
    ++seen_.Kills;
    if (!a_->Kill() || !a_->Restart()) return Check("restart", "failed", "done");
    model_.Abandon();
    for (auto& c : conns_) c = OpenClient(*a_, name_, false);
    observer_ = OpenClient(*a_, name_, false);
    return Check("stored after a kill", Count(*observer_), model_.Committed);
  }

  std::string kind_;
  unsigned seed_ = 0;
  String name_;
  TModel model_;
  std::unique_ptr<TClient> conns_[3];
  std::unique_ptr<TClient> observer_;
  std::ostringstream log_;
};

TEST_F(TransactionModel, RandomSequencesAnswerAndStoreAsTheModelSays) {
  const int sequences = SequencesPerKind();
  const unsigned first = FirstSeed();
  // The web kind where its peer can run; its requests are slow, so it runs a fifth of the sequences.
  TWebPeer peer;
  std::string why;
  if (TWebPeer::Missing().empty()) {
    ASSERT_TRUE(peer.Start(why)) << why;
    web_ = &peer;
  } else {
    std::cout << "web kind left out, not installed: " << TWebPeer::Missing() << "\n";
  }
  const char* only = std::getenv("VELMORA_TRANSACTION_KIND");
  for (const std::string kind : {"native", "SQLite", "chained", "file-folder", "web"}) {
    if (only != nullptr && kind != only) continue;
    if (kind == "web" && web_ == nullptr) continue;
    int failed = 0;
    const int count = kind == "web" ? (sequences + 4) / 5 : sequences;
    for (int i = 0; i < count && failed < 3; ++i) {
      const unsigned seed = first + static_cast<unsigned>(i);
      // A kill and restart in one sequence of ten: it costs a start of the server.
      if (!RunSequence(kind, seed, i % 10 == 0)) ++failed;
    }
  }
  std::cout << seen_.Steps << " steps, " << seen_.Batches << " batches, " << seen_.Refused
            << " begins refused in a batch, " << seen_.Kills << " kills; ends listed: " << seen_.Listed[0]
            << " written, " << seen_.Listed[4] << " not written, " << seen_.Listed[6]
            << " change by change\n";
}

}  // namespace
