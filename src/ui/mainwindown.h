// mainwindown: the console's main window. Hosts the web dispatch page, publishes the PttServer
// bridge to it as "webobj" and runs the bridge's scripts in the page.
//
// Thread: GUI thread, except _slot_view_runjs, which any thread may call; it only queues the
// run to the GUI thread, so a thread raising engine events never waits for the GUI.
// Owns: the form, the web view and channel (children), and the bridge, which owns the engine
// and the api thread. Destruction deletes the bridge (engine stopped, api thread joined) before
// the view goes; scripts still queued for the page are dropped with the window.
#pragma once

#include <QMainWindow>
#include <QString>

#include <cstdint>

#include "base/sigslot.h"
#include "ptt/ptt_server.h"

class QWebEngineView;

namespace Ui {
class mainwindown;
}

class mainwindown : public QMainWindow, public sigslot::has_slots<sigslot::single_threaded> {
  Q_OBJECT

 public:
  static constexpr const char* kTitle = "QUORVEX";
  static constexpr double kZoomFactor = 1.3;
  static constexpr const char* kRemoteDebuggingPort = "7777";

  // strip: the page address; udp_ip: the signalling server's address. server_port: the
  // signalling port (tests use a local one).
  mainwindown(const QString& strip, const QString& udp_ip,
              uint16_t server_port = ptt::PttEngine::kServerPort);
  ~mainwindown() override;

  // Any thread: runs script in the page on the GUI thread, in the order of the calls.
  void _slot_view_runjs(ptt::PttServer* sender, const QString& script);

  QWebEngineView* view() const { return view_; }
  ptt::PttServer* server() const { return server_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _run_script(const QString& script);

  Ui::mainwindown* ui_ = nullptr;
  QWebEngineView* view_ = nullptr;
  QString udp_ip_;
  ptt::PttServer* server_ = nullptr;
};

namespace ptt {

// The browser engine refuses to start as root unless its sandbox is off. When the effective
// user is root, turns it off for this process (once, with a warning line) and returns true;
// as a normal user changes nothing. Must run before the first web view.
bool disable_web_sandbox_if_root();

}  // namespace ptt
