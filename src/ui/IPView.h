// IpView: the first window. Loads the configuration and starts logging, offers the regional
// servers, asks the chosen one for its signalling addresses and opens the main window on its web
// console; meanwhile asks the update service whether a newer console exists.
//
// Thread: GUI thread only.
// Owns: the form, the request timer and the two network managers (children). The main window it
// opens deletes itself on close; the update dialog lives only while it runs.
// A list request that stays unanswered brings a warning every 3 s until one warning is closed;
// a list that arrives late still opens the main window, but only the first list opens one.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

#include "ui/mainwindown.h"
#include "ui/server_table.h"

class QNetworkAccessManager;
class QNetworkReply;
class QPaintEvent;
class QTimer;

namespace Ui {
class Form;
}

namespace ptt {

// The entry at rand() % size after srand(seed); the selection window seeds with the time in
// seconds. Empty for an empty list.
QString pick_address(const QStringList& entries, unsigned seed);

}  // namespace ptt

class IpView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRequestTimeoutMs = 3000;
  static constexpr const char* kTitle = "QUORVEX";
  // The window title in lower case, sent to the update service.
  static constexpr const char* kPlatformName = "quorvex";

  explicit IpView(QWidget* parent = nullptr);
  ~IpView() override;

  // The chosen server's address and web console URL.
  const QString& server_address() const { return ip_; }
  const QString& console_url() const { return url_; }
  const QStringList& server_names() const { return server_names_; }
  // The main window once the address list has opened it (null after it was closed).
  mainwindown* main_window() const { return main_window_; }
  // Tests shorten the 3 s request timer.
  void set_request_timeout_ms(int ms) { request_timeout_ms_ = ms; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private Q_SLOTS:
  void on_pushButton_clicked();
  void replyHttpFinished(QNetworkReply* reply);
  void HttpTimeOut();
  void on_update_btn_clicked();
  void replyHttp_update(QNetworkReply* reply);
  void on_comboBox_currentIndexChanged(int index);

 private:
  void verson_update();

  QTimer* timer_ = nullptr;
  QStringList server_names_;
  Ui::Form* ui_ = nullptr;
  QPointer<mainwindown> main_window_;
  bool main_window_opened_ = false;
  QString ip_;
  QString url_;
  QNetworkAccessManager* list_manager_ = nullptr;
  QNetworkAccessManager* update_manager_ = nullptr;
  QString app_url_;
  QString update_point_;
  QString version_code_;
  QString sha256_;  // of the installer, when the update service names one

  ptt::ServerTable servers_;
  QVector<ptt::ServerRow> rows_;  // the combo box's rows, in order
  bool multi_group_ = false;
  int request_timeout_ms_ = kRequestTimeoutMs;
};
