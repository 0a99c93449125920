// Wiring of the control window to the server units (see server/control/server_parts.h). Calls whose unit does
// not exist yet are marked "Seam:" and answer the neutral value until they plug in here.
#include "server/control/server_parts.h"

#include <atomic>

#include "server/protocol/cloud_server.h"
#include "server/pages/pager.h"

namespace nebix {
namespace {

std::atomic<THtmlPager*> g_page_server{nullptr};

}  // namespace

THtmlPager* PageServer() { return g_page_server.load(std::memory_order_acquire); }

struct TServerParts::Impl {
  std::unique_ptr<THtmlPager> pager;
  std::unique_ptr<TNebixServer> cloud;
};

TServerParts::TServerParts() : impl_(std::make_unique<Impl>()) {}

TServerParts::~TServerParts() {
  StopPageServer();
  FreeCloudServer();
  FreePageServer();
}

// ---- page server ----

void TServerParts::CreatePageServer() {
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

void TServerParts::AddHook(TControlHook l_Hook, TF_Control& l_Window) {
  (void)l_Window;  // for the window's own hooks, which set its close and shut-down requests
  if (!impl_->pager) return;
  switch (l_Hook) {
    case TControlHook::Certificates:
      // Seam: the certificates page hook (client certificates) registers here.
      break;
    case TControlHook::ServerInfo:
      // Seam: the server information hook (service state, "serviceterminate" -> l_Window.RequestClose(),
      // "shutdown" -> l_Window.RequestShutDown(value)) registers here.
      break;
    case TControlHook::Clouds:
      // Seam: the clouds page hook registers here.
      break;
    case TControlHook::CloudServer:
      if (impl_->cloud) impl_->pager->AddHookFunction(impl_->cloud->HttpHookFunction());
      break;
  }
}

int32_t TServerParts::StartPageServer() { return impl_->pager ? impl_->pager->Start() : -1; }

void TServerParts::StopPageServer() {
  if (impl_->pager) impl_->pager->Stop();
}

void TServerParts::FreePageServer() {
  g_page_server.store(nullptr, std::memory_order_release);
  impl_->pager.reset();
}

// ---- cloud server ----

void TServerParts::CreateCloudServer() {
  if (!impl_->cloud) impl_->cloud = std::make_unique<TNebixServer>();
}

bool TServerParts::InitializeCloudServer(const String& l_RootPath) {
  return impl_->cloud && impl_->cloud->Initialize(l_RootPath);
}

void TServerParts::SaveConnections() {
  if (impl_->cloud) impl_->cloud->SaveConnections();
}

void TServerParts::LoadConnections() {
  if (impl_->cloud) impl_->cloud->LoadConnections();
}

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

void TServerParts::FreeCloudServer() { impl_->cloud.reset(); }

// ---- service state and client certificates ----

void TServerParts::LoadServerState() {
  // Seam: the service state (_service) reads its file here.
}

void TServerParts::InitCertificates() {
  // Seam: the client certificates (_certificates) make their folder, load every certificate and
  // give the page server its certificate check (THtmlPager::SetCertificateCheck) here.
}

}  // namespace nebix
