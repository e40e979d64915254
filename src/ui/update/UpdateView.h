// UpdateView: the frameless self-update dialog. Offers the update notes; on "yes" downloads the
// installer with DownloadHttpHandle, shows the progress in whole percent, then starts the
// installer and ends the program. A failed download can be repeated.
//
// States: offer -> downloading -> installing (program quitting) or failed -> downloading again.
// Closing ("no" or the close button) in any state returns with result 0 and stops a running
// download, so nothing is installed after the user said no.
// Thread: GUI thread. The download runs in a nested event loop inside onUpdateBtnClicked.
// Owns: its widgets and the downloader. The installer is started detached and outlives us.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QString>

#include <memory>

class DownloadHttpHandle;
class QFrame;
class QLabel;
class QMouseEvent;
class QProgressBar;
class QPushButton;

class UpdateView : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kInstallerName = "NewSetup.exe";

  explicit UpdateView(const QString& updatePoint, QWidget* parent = nullptr);
  ~UpdateView() override;

  void setAppUrl(const QString& url) { app_url_ = url; }
  // Hex SHA-256 the installer must have before it is started; empty: not checked.
  void set_expected_sha256(const QString& hex);

  // Removes an installer left from an earlier run, then runs the dialog; always returns 0.
  int exec() override;
  void reject() override;

  DownloadHttpHandle* downloader() const { return downloader_.get(); }

 protected Q_SLOTS:
  void closeSlot();
  void onUpdateBtnClicked();
  void onCancelBtnClicked();
  void slotDownLoadProcess(float data);
  void onInstallBtnClicked();
  void onRedownloadBtnClicked();
  void slotDownLoadError();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void _show_failed(const QString& text);

  QString app_url_;
  QString update_point_;

  QFrame* content_frame_ = nullptr;  // "OpaContentFrame"
  QFrame* title_frame_ = nullptr;
  QLabel* title_icon_ = nullptr;
  QLabel* title_label_ = nullptr;
  QPushButton* close_btn_ = nullptr;
  QFrame* body_frame_ = nullptr;  // "ContentFrame"
  QLabel* description_ = nullptr;
  QLabel* progress_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QFrame* button_bar_ = nullptr;
  QPushButton* redownload_btn_ = nullptr;
  QPushButton* install_btn_ = nullptr;
  QPushButton* yes_btn_ = nullptr;
  QPushButton* no_btn_ = nullptr;

  QPoint drag_offset_;
  bool dragging_ = false;
  int result_code_ = 0;
  QString file_name_;
  std::unique_ptr<DownloadHttpHandle> downloader_;
};
