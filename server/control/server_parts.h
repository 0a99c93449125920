// The real parts behind the control window: the page server, the cloud server with its controllers,
// the service state and the client certificates, as the program runs them. A call whose server does
// not exist (not created yet, or freed) does nothing and answers the neutral value.
// Depends on server/control/control_window.h, server/control/admin_pages.h,
// server/control/certificates.h, server/pages/pager.h and server/protocol/cloud_server.h.
#pragma once

#include <memory>

#include "server/control/control_window.h"

namespace nebix {

class THtmlPager;

// The program's one page server from its creation in the start-up to its end, else nullptr. The
// page hooks and the service state reach it here. Any thread.
THtmlPager* PageServer();

class TServerParts : public TControlParts {
 public:
  TServerParts();
  ~TServerParts() override;

  void CreatePageServer() override;
  void SetRootPath(const String& l_Path) override;
  void SetSite(const String& l_Site) override;
  String GetValue(const String& l_Field, const String& l_Default) override;
  bool SetValue(const String& l_Field, const String& l_Value) override;
  void SetPort(int32_t l_Port) override;
  void SetSessionTimeout(int32_t l_msec) override;
  void AddHook(TControlHook l_Hook, TF_Control& l_Window) override;
  int32_t StartPageServer() override;
  void StopPageServer() override;
  String ListenAddress() override;
  int32_t BoundPort() override;
  void FreePageServer() override;

  void CreateCloudServer() override;
  bool InitializeCloudServer(const String& l_RootPath) override;
  void SaveConnections() override;
  void LoadConnections() override;
  TControlCounters ReadCounters() override;
  void FreeCloudServer() override;

  void LoadServerState() override;
  void InitCertificates() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nebix
