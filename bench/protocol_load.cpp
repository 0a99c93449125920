// A load run against a running server: writers creating objects one request each, readers
// running filtered "getobjects" and "objectcount", and one client that keeps beginning and ending
// transactions, all on one database for a while. Prints the requests answered, the slowest
// answer, the refusals (failure values, HTTP errors) and, afterwards, every acknowledged write
// that cannot be found.
//
// Usage: protocol_load PORT [SECONDS=60] [WRITERS=64] [READERS=8]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "foundation/lib_string.h"
#include "foundation/lib_xml.h"
#include "model/lib_nebixpublic.h"
#include "model/wire_form.h"

using namespace nebix;
using Clock = std::chrono::steady_clock;

namespace {

int g_port = 0;

struct Stats {
  std::atomic<int64_t> answered{0}, refused{0}, slowest_us{0};
  // Counters shared by every thread sending one kind of request; atomics let all of them note
  // replies without a lock.
  void Note(int64_t l_Us, bool l_Ok) {
    (l_Ok ? answered : refused)++;
    int64_t seen = slowest_us.load();
    while (l_Us > seen && !slowest_us.compare_exchange_weak(seen, l_Us)) {
    }
  }
};

struct Reply {
  bool Ok = false;  // HTTP 200 with a document
  String Value;
  std::unique_ptr<TXML> Doc;
  // Reads one attribute of the reply's RESULT node, giving an empty String when no document was
  // parsed or it has no RESULT node, so a comparison with "0" fails for both.
  String Result(const String& l_Name) const {
    if (!Doc) return String();
    auto node = Doc->GetNodeDirect(u"RESULT");
    return node ? node->GetText(l_Name, String()) : String();
  }
};

// One command over a kept-alive connection of the caller.
Reply Send(httplib::Client& l_Client, const String& l_Word,
           const std::vector<std::pair<String, String>>& l_Attrs, Stats* l_Stats,
           const TdbeTableDef* l_Table = nullptr,
           const std::vector<std::pair<String, String>>* l_Object = nullptr) {
  auto doc = NewRequestDocument();
  doc->AddNode(u"COMMAND");
  doc->ActiveNode->SetText(u"command", l_Word);
  for (const auto& [name, value] : l_Attrs) doc->ActiveNode->SetText(name, value);
  if (l_Table) {
    std::unique_ptr<TXmlNode> tables;
    doc->AddNode(u"TABLES", tables);
    l_Table->ToXml(*tables);
  }
  if (l_Object) {
    std::unique_ptr<TXmlNode> object;
    doc->AddNode(u"OBJECT", object);
    for (const auto& [name, value] : *l_Object) object->SetText(name, value);
  }
  const std::string body = "$xml=" + StringToUtf8(doc->AsText(false, true));
  // Only the round trip is timed; building the request and parsing the reply stay outside the
  // measured microseconds.
  const auto start = Clock::now();
  auto result = l_Client.Post("/nebix.function", body, "application/x-www-form-urlencoded");
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  Reply reply;
  if (result && result->status == 200) {
    reply.Doc = TXML::Create(Utf8ToString(result->body), 0);
    reply.Ok = reply.Doc != nullptr;
    reply.Value = reply.Result(u"value");
  }
  // A reply counts as answered only when it parsed and its value is "0", except that
  // begintransaction and endtransaction count as answered with any value once parsed.
  const bool ok =
      reply.Ok && (reply.Value == u"0" || l_Word == u"begintransaction" || l_Word == u"endtransaction");
  // Setup and check requests pass null stats, so they never enter the printed counts.
  if (l_Stats) l_Stats->Note(us, ok);
  return reply;
}

std::unique_ptr<httplib::Client> NewClient() {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", g_port);
  client->set_keep_alive(true);
  // Long timeouts in both directions let a very slow answer still arrive and be timed instead of
  // ending as a failed request.
  client->set_read_timeout(120, 0);
  client->set_write_timeout(120, 0);
  return client;
}

// Returns the dbconnection attribute, empty when opening failed; callers pass it on without
// checking.
String OpenConnection(httplib::Client& l_Client, const String& l_Database) {
  return Send(l_Client, u"opendatabase", {{u"username", u"load"}, {u"database", l_Database}}, nullptr)
      .Result(u"dbconnection");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: protocol_load PORT [SECONDS] [WRITERS] [READERS]\n");
    return 2;
  }
  g_port = std::atoi(argv[1]);
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int writers = argc > 3 ? std::atoi(argv[3]) : 64;
  const int readers = argc > 4 ? std::atoi(argv[4]) : 8;
  const String database = u"load.nebix";

  auto setup = NewClient();
  Send(*setup, u"createdatabase", {{u"filename", database}}, nullptr);
  const String admin = OpenConnection(*setup, database);
  TdbeTableDef table;
  table.TypeName = u"Item";
  table.Name = u"Item";
  table.AddField(u"Name", 0, 4, 0, 0);
  table.AddField(u"N", 0, 2, 0, 0);
  // The Item type is defined before any worker thread starts, so every thread creates objects of
  // an existing type.
  Send(*setup, u"addtabledef", {{u"dbconnection", admin}}, nullptr, &table);

  Stats writes, reads, transactions;
  std::mutex acknowledged_mutex;
  std::vector<String> acknowledged;
  // One deadline for all threads; each loop tests it before sending, so a request started just
  // before it can finish after it.
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;

  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      auto client = NewClient();
      const String connection = OpenConnection(*client, database);
      std::vector<String> mine;
      for (int k = 0; Clock::now() < end; ++k) {
        // Names "w<writer>-<k>" are distinct across writers and steps, which lets the final check
        // match each acknowledged write by name alone.
        const std::vector<std::pair<String, String>> object = {
            {u"Name", Utf8ToString("w" + std::to_string(w) + "-" + std::to_string(k))},
            {u"N", Utf8ToString(std::to_string(k % 100))}};
        Reply reply = Send(*client, u"updateobject",
                           {{u"dbconnection", connection}, {u"mode", u"CREATE"}, {u"objecttype", u"Item"}},
                           &writes, nullptr, &object);
        // Only creates answered with value "0" are acknowledged; they collect in a thread's own
        // list and are merged under the mutex once at the end, so the sending loop takes no lock.
        if (reply.Value == u"0") mine.push_back(object[0].second);
      }
      std::lock_guard<std::mutex> lock(acknowledged_mutex);
      acknowledged.insert(acknowledged.end(), mine.begin(), mine.end());
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      auto client = NewClient();
      const String connection = OpenConnection(*client, database);
      for (int k = 0; Clock::now() < end; ++k) {
        // Even steps filter on N, cycling through 0 to 99 shifted by the reader's index (reader 3
        // at step 4 asks for "[N] = 7"); odd steps count all Items.
        if (k % 2 == 0) {
          Send(*client, u"getobjects",
               {{u"dbconnection", connection},
                {u"type", u"Item"},
                {u"where", Utf8ToString("[N] = " + std::to_string((k + r) % 100))}},
               &reads);
        } else {
          Send(*client, u"objectcount", {{u"dbconnection", connection}, {u"types", u"Item"}}, &reads);
        }
      }
    });
  }
  threads.emplace_back([&] {
    auto client = NewClient();
    const String connection = OpenConnection(*client, database);
    std::vector<String> mine;
    for (int k = 0; Clock::now() < end; ++k) {
      // Counted in transactions like the creates inside it; the value of begintransaction does not
      // decide whether the following creates are kept.
      Send(*client, u"begintransaction", {{u"dbconnection", connection}}, &transactions);
      std::vector<String> pending;
      for (int i = 0; i < 5; ++i) {
        const std::vector<std::pair<String, String>> object = {
            {u"Name", Utf8ToString("t-" + std::to_string(k) + "-" + std::to_string(i))}, {u"N", u"100"}};
        Reply reply = Send(*client, u"updateobject",
                           {{u"dbconnection", connection}, {u"mode", u"CREATE"}, {u"objecttype", u"Item"}},
                           &transactions, nullptr, &object);
        if (reply.Value == u"0") pending.push_back(object[0].second);
      }
      Reply ended = Send(*client, u"endtransaction", {{u"dbconnection", connection}}, &transactions);
      // The five creates become acknowledged only if endtransaction returns a parsed document; its
      // value is not looked at.
      if (ended.Ok) mine.insert(mine.end(), pending.begin(), pending.end());
      // A pause between transactions so this client does not send begin/end pairs back to back.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard<std::mutex> lock(acknowledged_mutex);
    acknowledged.insert(acknowledged.end(), mine.begin(), mine.end());
  });
  // After every thread has joined, nothing else touches acknowledged, so the check below reads it
  // without the lock.
  for (auto& t : threads) t.join();

  // Every acknowledged write must be there: all objects read back once as a BIN stream.
  int64_t lost = 0;
  {
    // Built by hand instead of through Send because the answer is a BIN stream rather than an XML
    // document; it enters no Stats.
    auto doc = NewRequestDocument();
    doc->AddNode(u"COMMAND");
    doc->ActiveNode->SetText(u"command", u"getobjects");
    doc->ActiveNode->SetText(u"dbconnection", admin);
    doc->ActiveNode->SetText(u"type", u"Item");
    doc->ActiveNode->SetText(u"fields", u"Name");
    doc->ActiveNode->SetText(u"resulttype", u"BIN");
    auto result = setup->Post("/nebix.function", "$xml=" + StringToUtf8(doc->AsText(false, true)),
                              "application/x-www-form-urlencoded");
    std::unordered_set<String> stored;
    if (result && result->status == 200) {
      TBinStreamReader reader(result->body);
      TBinObject object;
      while (reader.Next(object)) {
        for (const auto& [name, value] : object.Fields) {
          if (name == u"Name") stored.insert(value);
        }
      }
      // A damaged stream leaves stored incomplete, so the names after the damage are reported as
      // lost as well.
      if (reader.Failed()) std::printf("the BIN stream of the check was damaged\n");
    }
    for (const String& name : acknowledged) {
      if (stored.count(name)) continue;
      // Only the first five lost names are printed; every one is counted.
      if (lost < 5) std::printf("lost: %s\n", StringToUtf8(name).c_str());
      ++lost;
    }
  }
  // The server's own count is printed beside the acknowledged total; it stays empty if this
  // request fails.
  const String count = Send(*setup, u"objectcount", {{u"dbconnection", admin}, {u"types", u"Item"}}, nullptr)
                           .Result(u"objectcount");

  auto line = [&](const char* l_Name, const Stats& l_Stats) {
    // The rate divides the answered count by the requested seconds, not by the measured running
    // time.
    std::printf("%-13s answered %8lld  refused %6lld  slowest %9.1f ms  (%.0f/s)\n", l_Name,
                static_cast<long long>(l_Stats.answered.load()),
                static_cast<long long>(l_Stats.refused.load()), l_Stats.slowest_us.load() / 1000.0,
                l_Stats.answered.load() / static_cast<double>(seconds));
  };
  std::printf("load: %d s, %d writers, %d readers, 1 transaction client\n", seconds, writers, readers);
  line("writes", writes);
  line("reads", reads);
  line("transactions", transactions);
  std::printf("acknowledged writes %zu, objects counted %s, lost %lld\n", acknowledged.size(),
              StringToUtf8(count).c_str(), static_cast<long long>(lost));
  // The exit status is 0 only when every acknowledged write was found again.
  return lost == 0 ? 0 : 1;
}
