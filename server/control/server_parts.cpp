// Wiring of the control window to the server units (see server/control/server_parts.h).
#include "server/control/server_parts.h"

#include <sys/stat.h>

#include <atomic>

#include "foundation/lib_http.h"
#include "model/query_limit.h"
#include "platform/env.h"
#include "platform/operator_log.h"
#include "platform/settings_store.h"
#include "server/control/admin_pages.h"
#include "server/control/certificates.h"
#include "server/pages/pager.h"
#include "server/protocol/cloud_server.h"

namespace nebix {
namespace {

// Set with release by CreatePageServer and cleared by FreePageServer before the pager is
// destroyed, so PageServer on any thread sees either nullptr or a fully built pager.
std::atomic<THtmlPager*> g_page_server{nullptr};

// The most a chained server's reply may make this server hold at once.
constexpr char kMaxChainReplySettingsName[] = "MaxChainReplyBytes";

// Read anew at each InitializeCloudServer call rather than cached, falling back to
// kDefaultMaxReplyBytes under the pager's settings key.
int64_t MaxChainReplyBytes() {
  return platform::SettingsStore::Default().GetPositive(kPagerSettingsKey, kMaxChainReplySettingsName,
                                                        kDefaultMaxReplyBytes);
}

// The settings file keeps its secrets from other users only by its mode.
void WarnAboutOpenSecrets() {
  const std::string path = platform::SettingsStore::DefaultPath();
  platform::FileFacts facts;
  // Returns quietly when the file's facts cannot be read or no group or other permission bit is
  // set: mode 0640 has S_IRGRP and leads on to the checks, 0600 does not.
  if (!platform::Env::Default()->GetFacts(path, &facts) || (facts.mode & (S_IRWXG | S_IRWXO)) == 0) return;
  // One warning for each listed secret that is actually stored in the pager section.
  for (const char* name : {kDefaultPasswordSettingsName, "CryptDefaultKey"}) {
    if (platform::SettingsStore::Default().GetValue(kPagerSettingsKey, name)) {
      platform::OperatorMessage("Warnung: " + path + " enthält " + name +
                                " und ist für andere Benutzer lesbar; bitte auf Modus 0600 setzen.");
    }
  }
}

}  // namespace

THtmlPager* PageServer() { return g_page_server.load(std::memory_order_acquire); }

struct TServerParts::Impl {
  std::unique_ptr<THtmlPager> pager;
  std::unique_ptr<TNebixServer> cloud;
};

TServerParts::TServerParts() : impl_(std::make_unique<Impl>()) {}

// The listener stops first, ending long queries, so that no request runs while the cloud server is
// freed; FreeCloudServer then clears the query-ending flag, and the pager goes last.
TServerParts::~TServerParts() {
  StopPageServer();
  FreeCloudServer();
  FreePageServer();
}

// ---- page server ----

void TServerParts::CreatePageServer() {
  // A second call keeps the existing pager and its published pointer.
  if (impl_->pager) return;
  impl_->pager = std::make_unique<THtmlPager>();
  g_page_server.store(impl_->pager.get(), std::memory_order_release);
}

void TServerParts::SetRootPath(const String& l_Path) {
  if (impl_->pager) impl_->pager->SetRootPath(l_Path);
}

void TServerParts::SetSite(const String& l_Site) {
  if (!impl_->pager) return;
  impl_->pager->SetSite(l_Site);
  // The site's templates come with the program; the root folder gets the files it lacks.
  impl_->pager->InstallSite();
}

// Without a pager the caller's default comes back unchanged, just as SetValue then answers false.
String TServerParts::GetValue(const String& l_Field, const String& l_Default) {
  return impl_->pager ? impl_->pager->GetValue(l_Field, l_Default) : l_Default;
}

bool TServerParts::SetValue(const String& l_Field, const String& l_Value) {
  return impl_->pager && impl_->pager->SetValue(l_Field, l_Value);
}

void TServerParts::SetPort(int32_t l_Port) {
  if (impl_->pager) impl_->pager->SetPort(l_Port);
}

void TServerParts::SetSessionTimeout(int32_t l_msec) {
  if (impl_->pager) impl_->pager->SetSessionTimeout(l_msec);
}

// Hooks that need the cloud server are skipped without a word when it does not exist, so
// CreateCloudServer must come before AddHook for Clouds and CloudServer; Certificates and
// ServerInfo need only the pager.
void TServerParts::AddHook(TControlHook l_Hook, TF_Control& l_Window) {
  if (!impl_->pager) return;
  switch (l_Hook) {
    case TControlHook::Certificates:
      impl_->pager->AddHookFunction(MakeCertificatesHook());
      break;
    case TControlHook::ServerInfo:
      impl_->pager->AddHookFunction(MakeServerInfoHook(l_Window));
      break;
    case TControlHook::Clouds:
      if (impl_->cloud) impl_->pager->AddHookFunction(MakeCloudsHook(*impl_->cloud));
      break;
    case TControlHook::CloudServer:
      if (impl_->cloud) {
        // Besides its page hook, the cloud server supplies the upload check that decides which
        // POST bodies the listener may spool to disk.
        impl_->pager->AddHookFunction(impl_->cloud->HttpHookFunction());
        impl_->pager->SetUploadCheck(impl_->cloud->UploadCheckFunction());
      }
      break;
  }
}

// -1 stands for no pager; otherwise the pager's own Start result passes through.
int32_t TServerParts::StartPageServer() { return impl_->pager ? impl_->pager->Start() : -1; }

void TServerParts::StopPageServer() {
  // The requests in progress are answered before the listener ends: statements that would run on
  // for long (or for ever) end now, until the databases are closed.
  SetQueriesEnding(true);
  if (impl_->pager) impl_->pager->Stop();
}

String TServerParts::ListenAddress() { return Utf8ToString(kPagerListenAddress); }

// 0 when no pager exists.
int32_t TServerParts::BoundPort() { return impl_->pager ? impl_->pager->BoundPort() : 0; }

// The global is cleared before the reset, so no other thread can pick up a pointer to a pager that
// is being destroyed.
void TServerParts::FreePageServer() {
  g_page_server.store(nullptr, std::memory_order_release);
  impl_->pager.reset();
}

// ---- cloud server ----

void TServerParts::CreateCloudServer() {
  if (!impl_->cloud) impl_->cloud = std::make_unique<TNebixServer>();
}

bool TServerParts::InitializeCloudServer(const String& l_RootPath) {
  // The HTTP client options change for the whole program even when no cloud server exists, so a
  // false result still leaves the new reply bound in force.
  THttpClientOptions options = GetHttpClientOptions();
  options.MaxReplyBytes = MaxChainReplyBytes();
  SetHttpClientOptions(options);
  return impl_->cloud && impl_->cloud->Initialize(l_RootPath);
}

void TServerParts::SaveConnections() {
  if (impl_->cloud) impl_->cloud->SaveConnections();
}

void TServerParts::LoadConnections() {
  if (impl_->cloud) impl_->cloud->LoadConnections();
}

// Counters stay at their TControlCounters defaults when the cloud server, its connection list or
// its local database is missing; each value is loaded on its own, so they need not come from one
// instant.
TControlCounters TServerParts::ReadCounters() {
  TControlCounters counters;
  const TNebixServer* cloud = impl_->cloud.get();
  if (!cloud) return counters;
  if (cloud->Connections) {
    counters.ConnectionCount = cloud->Connections->ConnectionCount();
    counters.UserCount = cloud->Connections->UserCount();
    counters.ConcurrentUserCount = cloud->Connections->ConcurrentUserCount();
    counters.UserStateVersion = cloud->Connections->StateVersion.load();
  }
  if (cloud->LocalDB) counters.LocalDBStateVersion = cloud->LocalDB->StateVersion.load();
  return counters;
}

void TServerParts::FreeCloudServer() {
  impl_->cloud.reset();
  // Clears the flag that StopPageServer set, so that statements run normally on a server created
  // afterwards.
  SetQueriesEnding(false);
}

// ---- service state and client certificates ----

void TServerParts::LoadServerState() {
  if (!impl_->pager) return;
  ::nebix::LoadServerState(*impl_->pager);
  // Runs only after the state is loaded, because both warnings read what that load put in place.
  WarnAboutOpenSecrets();
  if (DefaultPasswordInForce(*impl_->pager)) {
    platform::OperatorMessage(
        "Warnung: Das Server-Passwort ist noch das Standard-Passwort. Bitte melden Sie sich an und "
        "vergeben Sie ein eigenes.");
  }
}

void TServerParts::InitCertificates() {
  if (!impl_->pager) return;
  // Certificates live under the pager's root path, so SetRootPath must come first;
  // certCheckRequest then becomes the pager's certificate check.
  certInit(impl_->pager->RootPath());
  impl_->pager->SetCertificateCheck(certCheckRequest);
}

}  // namespace nebix
