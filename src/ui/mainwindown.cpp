// mainwindown: the web view host, the channel to the page and the exit question.
#include "ui/mainwindown.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QResizeEvent>
#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "base/config/ptt_config.h"
#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "ui_mainwindown.h"

// Resources of a static library are registered by name, from the global namespace.
static void init_ui_resources() { Q_INIT_RESOURCE(ui); }

namespace ptt {

bool disable_web_sandbox_if_root() {
  if (geteuid() != 0 || qgetenv("QTWEBENGINE_DISABLE_SANDBOX") == "1") return false;
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  LOG_WARN << "mainwindown: running as root, the browser engine's sandbox is turned off";
  return true;
}

}  // namespace ptt

namespace {

// Qt's own client of the channel, compiled into the WebChannel library. Injected into every
// page at document creation, so the page's first script already sees QWebChannel.
QWebEngineScript web_channel_client_script() {
  QWebEngineScript script;
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) {
    LOG_ERROR << "mainwindown: qwebchannel.js missing from the WebChannel library";
    return script;
  }
  script.setName(QStringLiteral("qwebchannel.js"));
  script.setSourceCode(QString::fromUtf8(file.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

mainwindown::mainwindown(const QString& strip, const QString& udp_ip, uint16_t server_port)
    : QMainWindow(nullptr), ui_(new Ui::mainwindown), udp_ip_(udp_ip) {
  init_ui_resources();
  server_ = new ptt::PttServer(udp_ip_, server_port);
  ui_->setupUi(this);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(QIcon(QStringLiteral(":/left.png")));
  setWindowTitle(QString::fromLatin1(kTitle));

  // Both are read when the browser engine starts, at the first web view.
  const bool debug = ptt::debug_flag();
  if (debug) qputenv("QTWEBENGINE_REMOTE_DEBUGGING", kRemoteDebuggingPort);
  ptt::disable_web_sandbox_if_root();

  auto* channel = new QWebChannel(this);
  channel->registerObject(QStringLiteral("webobj"), server_);

  // The page's HTTP cache lives in memory only, so nothing of it outlives the window. Clearing
  // a disk cache on the way out is not safe: a clear still running when the application object
  // goes makes the browser engine spin in its profile's destructor and the program never ends.
  QWebEngineProfile::defaultProfile()->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);

  view_ = new QWebEngineView(this);
  view_->setZoomFactor(kZoomFactor);
  if (!debug) view_->setContextMenuPolicy(Qt::NoContextMenu);
  QWebEngineScript client = web_channel_client_script();
  if (!client.isNull()) view_->page()->scripts().insert(client);
  view_->page()->setWebChannel(channel);
  view_->load(QUrl(strip, QUrl::TolerantMode));
  view_->show();

  LOG_INFO << "mainwindown, strip:" << strip.toStdString() << ", udpIp:" << udp_ip_.toStdString();
  server_->sig_view_runjs.connect(this, &mainwindown::_slot_view_runjs);
}

mainwindown::~mainwindown() {
  delete ui_;
  ui_ = nullptr;
  // Stops the engine and joins the api thread while the view still exists.
  delete server_;
  server_ = nullptr;
}

void mainwindown::_slot_view_runjs(ptt::PttServer*, const QString& script) {
  const QString copy = script;
  // Queued from other threads (in emission order), direct on the GUI thread.
  QMetaObject::invokeMethod(
      this, [this, copy] { _run_script(copy); }, Qt::AutoConnection);
}

void mainwindown::_run_script(const QString& script) {
  PTT_DCHECK(QThread::currentThread() == thread());
  LOG_INFO << "Runjs:" << script.toStdString();
  view_->page()->runJavaScript(script);
}

void mainwindown::closeEvent(QCloseEvent* event) {
  PTT_DCHECK(QThread::currentThread() == thread());
  const QMessageBox::StandardButton answer = QMessageBox::question(
      this, QString::fromLatin1(kTitle), tr("Do you want to exit?\n"),
      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
  if (answer == QMessageBox::Yes) {
    LOG_INFO << "mainwindown::closeEvent";
    event->accept();
  } else {
    event->ignore();
  }
}

void mainwindown::resizeEvent(QResizeEvent* event) {
  view_->resize(event->size());
  event->accept();
}
