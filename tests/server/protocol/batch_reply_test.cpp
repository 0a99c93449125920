// Black-box test of the bytes a batch ("nebix.transaction") answers on every local kind: the reply
// document is the same to the byte whatever its commands wrote into the replies nobody reads, and
// every object a batch created is stored. The batches mix commands that succeed, fail, answer a
// text, open and end transactions, read, and lines that run nothing; sent as Base64 lines (as the
// cloud client sends them) and as plain documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/lib_string.h"
#include "foundation/lib_string_codec.h"
#include "server/protocol/objects_protocol_util.h"
#include "server/server_harness.h"

using namespace nebix;
using namespace nebix::testing;

namespace {

// The reply a batch must answer, as bytes: the plain document spelled out, then URL-safe Base64.
std::string ExpectedReply(const std::string& l_Value, const std::string& l_Transactions) {
  std::string text =
      "<ROOT title=\"Vaultkeeper\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"base64\" "
      "casesensitive=\"0\"/><RESULT value=\"" +
      Base64EncodeBytes(l_Value) + "\"";
  if (!l_Transactions.empty()) text += " transactions=\"" + Base64EncodeBytes(l_Transactions) + "\"";
  text += "/></ROOT>\r\n";
  return StringToUtf8(SafeBase64Encode(Utf8ToString(text)));
}

class BatchReply : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TServerHarness(THarnessMode::kBinary);
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline TServerHarness* server_ = nullptr;
};

// One line of a batch by its short name.
std::unique_ptr<TXML> Line(const TClient& l_Client, const std::string& l_Step) {
  if (l_Step == "create") return l_Client.UpdateDocument(u"CREATE", u"Posten", String(), {{u"text", u"neu"}});
  if (l_Step == "create-id")
    return l_Client.UpdateDocument(u"CREATE", u"Posten", u"fest", {{u"text", u"mit \"Zeichen\" & \u20AC"}});
  if (l_Step == "fail") return l_Client.UpdateDocument(u"CREATE", u"Fehlt", String(), {{u"text", u"nie"}});
  if (l_Step == "edit-missing")
    return l_Client.UpdateDocument(u"EDIT", u"Posten", u"fehlt", {{u"text", u"nie"}});
  if (l_Step == "begin") return l_Client.Command(u"begintransaction");
  if (l_Step == "end") return l_Client.Command(u"endtransaction");
  if (l_Step == "count") return l_Client.Command(u"objectcount", {{u"types", u"Posten"}});
  if (l_Step == "badcount")
    return l_Client.Command(u"objectcount", {{u"types", u"Posten"}, {u"where", u"[Text] = \"a\" AND"}});
  if (l_Step == "read") return l_Client.Command(u"getobjects", {{u"type", u"Posten"}});
  if (l_Step == "get-missing") return l_Client.Command(u"getobject", {{u"id", u"fehlt@Posten"}});
  if (l_Step == "structure") return l_Client.Command(u"gettablestructure");
  if (l_Step == "no-connection") {
    auto doc = TServerHarness::Command(u"objectcount", {{u"dbconnection", u"keine"}, {u"types", u"Posten"}});
    return doc;
  }
  return l_Client.Command(Utf8ToString(l_Step));  // ping, listdatabases, the misspelt pnig
}

TEST_F(BatchReply, EveryBatchAnswersTheSameBytesAndStoresWhatItCreated) {
  // The file-folder kind keeps no transactions: each change stands alone, and an end after a failed
  // one says so.
  struct Case {
    std::vector<std::string> Steps;
    int Created;  // objects of table Posten the batch leaves stored
    const char* Value;
    const char* Transactions;
    int FolderCreated;
    const char* FolderTransactions;
  };
  const Case cases[] = {
      {{"create", "create", "create"}, 3, "0", "", 3, ""},
      {{"create", "fail", "create"}, 2, "4", "", 2, ""},
      {{"create", "edit-missing"}, 1, "4", "", 1, ""},
      {{"ping", "listdatabases", "count", "read", "structure", "create"}, 1, "0", "", 1, ""},
      {{"get-missing", "create"}, 1, "4", "", 1, ""},
      {{"badcount", "create"}, 1, "4", "", 1, ""},
      {{"pnig", "create"}, 1, "4", "", 1, ""},
      {{"no-connection", "create"}, 1, "-1049", "", 1, ""},
      {{"begin", "create", "create-id", "end"}, 2, "0", "0", 2, "0"},
      {{"begin", "create", "fail", "end", "begin", "create", "end", "end"}, 1, "4", "4 0 4", 2, "6 0 4"},
      {{"begin", "begin", "create", "end", "end"}, 1, "0", "0", 1, "0"},
      {{"end"}, 0, "4", "4", 0, "4"},
  };
  for (const std::string extension : {".nebix", ".nebixdbx", ".nebixnas"}) {
    const bool folder = extension == ".nebixnas";
    auto client = OpenClient(*server_, UniqueDbName("reply", extension));
    ASSERT_EQ(client->AddTable(u"Posten", {{u"Text", kVarTypeVarchar}}), u"0") << extension;
    int stored = 0;
    for (const bool plain : {false, true}) {
      for (const Case& c : cases) {
        std::string steps;
        for (const std::string& s : c.Steps) steps += s + " ";
        SCOPED_TRACE(extension + (plain ? " plain: " : " Base64: ") + steps);
        // The "fest" id is taken once per database.
        if (std::find(c.Steps.begin(), c.Steps.end(), "create-id") != c.Steps.end() && plain) continue;
        std::string body = "<TRANSACTION>";
        for (const std::string& s : c.Steps) {
          auto doc = Line(*client, s);
          body += StringToUtf8(doc->AsText(false, !plain)) + "\r\n";
        }
        body += "</TRANSACTION>";
        if (plain) body = TServerHarness::PercentEncode(body);
        const THarnessReply reply = server_->PostRaw(body, "/nebix.transaction");
        ASSERT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.ContentType, "text/xml; charset=utf-8");
        EXPECT_EQ(reply.Body, ExpectedReply(c.Value, folder ? c.FolderTransactions : c.Transactions))
            << "value " << StringToUtf8(reply.Value()) << ", transactions "
            << StringToUtf8(reply.Result(u"transactions", String()));
        stored += folder ? c.FolderCreated : c.Created;
        EXPECT_EQ(client->Send(u"objectcount", {{u"types", u"Posten"}}).Result(u"objectcount"),
                  IntToStrSafe(stored));
      }
    }
    client->Send(u"closedatabase");
  }
}

}  // namespace
