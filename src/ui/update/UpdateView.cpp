// UpdateView: layout, states, the download hand-off and the installer start.
#include "ui/update/UpdateView.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "base/app_paths.h"
#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "ui/shell_resources.h"
#include "ui/update/DownloadHttpHandle.h"

namespace {

// Frameless and on top. The low byte names no standard window type, so window systems treat
// the dialog as a plain top-level window.
constexpr Qt::WindowFlags::Int kWindowFlags = 0x4081B;

// The object name is what rules in the loaded style sheet can select on; the four bottom buttons
// share two names between them.
QFrame* new_frame(const char* name, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QLatin1String(name));
  return frame;
}

QLabel* new_label(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  return label;
}

QPushButton* new_button(const char* name, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QLatin1String(name));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// Whole percent of a fraction. The fraction is single precision: 0.29f * 100 is 28.999998, so
// a hair is added before cutting.
int whole_percent(float fraction) { return static_cast<int>(static_cast<double>(fraction) * 100.0 + 1e-4); }

}  // namespace

UpdateView::UpdateView(const QString& updatePoint, QWidget* parent)
    : QDialog(parent), update_point_(updatePoint) {
  // Registers the resource file before anything reads from it: the style sheet below lives there,
  // and an unregistered ":/" path simply fails to open, leaving the dialog unstyled without any
  // error.
  ptt::init_shell_resources();

  // The dialog itself paints nothing because of the translucent background set below;
  // content_frame_ fills it edge to edge, so its rectangle is also the drag area in
  // mousePressEvent.
  auto* dialog_layout = new QVBoxLayout(this);
  dialog_layout->setSpacing(0);
  dialog_layout->setContentsMargins(0, 0, 0, 0);
  content_frame_ = new_frame("OpaContentFrame", this);
  dialog_layout->addWidget(content_frame_);
  auto* frame_layout = new QVBoxLayout(content_frame_);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  frame_layout->setSpacing(0);

  title_frame_ = new_frame("TitleFrame", content_frame_);
  auto* title_layout = new QHBoxLayout(title_frame_);
  title_layout->setContentsMargins(0, 0, 0, 0);
  title_layout->setSpacing(0);
  title_icon_ = new_label("TitleIcon", title_frame_);
  title_label_ = new_label("TitleLabel", title_frame_);
  close_btn_ = new_button("CloseBtn", title_frame_);
  title_layout->addWidget(title_icon_);
  title_layout->addWidget(title_label_);
  title_layout->addStretch();
  title_layout->addWidget(close_btn_);

  body_frame_ = new_frame("ContentFrame", content_frame_);
  auto* body_layout = new QVBoxLayout(body_frame_);
  body_layout->setContentsMargins(0, 0, 0, 0);
  auto* description_row = new QHBoxLayout;
  description_ = new_label("Description", body_frame_);
  description_->setWordWrap(true);
  // Wrapped notes use the card's width; the stretch beside them only takes what is left.
  description_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  description_row->addWidget(description_);
  description_row->addStretch();
  auto* progress_column = new QVBoxLayout;
  progress_column->setContentsMargins(10, 20, 10, 0);
  progress_label_ = new_label("ProgressBarLabel", body_frame_);
  progress_bar_ = new QProgressBar(body_frame_);
  progress_bar_->setObjectName(QStringLiteral("ProgressBar"));
  progress_column->addWidget(progress_label_);
  progress_column->addSpacing(10);
  progress_column->addWidget(progress_bar_);
  progress_column->addStretch();
  body_layout->addLayout(description_row);
  body_layout->addLayout(progress_column);
  body_layout->addStretch();

  button_bar_ = new_frame("BottomBtnBar", content_frame_);
  auto* button_layout = new QHBoxLayout(button_bar_);
  button_layout->setSpacing(10);
  QMargins margins = button_layout->contentsMargins();
  margins.setRight(17);
  button_layout->setContentsMargins(margins);
  install_btn_ = new_button("UpdateBtn", button_bar_);
  redownload_btn_ = new_button("UpdateBtn", button_bar_);
  yes_btn_ = new_button("UpdateBtn", button_bar_);
  no_btn_ = new_button("CancelBtn", button_bar_);
  button_layout->addStretch();
  button_layout->addWidget(install_btn_);
  button_layout->addWidget(redownload_btn_);
  button_layout->addWidget(yes_btn_);
  button_layout->addWidget(no_btn_);

  frame_layout->addWidget(title_frame_);
  frame_layout->addWidget(body_frame_);
  frame_layout->addWidget(button_bar_);

  // With a blur radius of 0 the shadow is a hard-edged black copy shifted 3 pixels down.
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setOffset(0, 3);
  shadow->setColor(Qt::black);
  shadow->setBlurRadius(0);
  setGraphicsEffect(shadow);

  QFile style(QStringLiteral(":/Skin/UpdateDialog.qss"));
  if (style.open(QIODevice::ReadOnly)) setStyleSheet(QString::fromUtf8(style.readAll()));

  setWindowFlags(Qt::WindowFlags(kWindowFlags));
  setAttribute(Qt::WA_TranslucentBackground);

  title_label_->setText(tr("update"));
  yes_btn_->setText(tr("yes"));
  description_->setText(update_point_);
  no_btn_->setText(tr("no"));
  progress_label_->setText(tr("Download progress: 0%"));
  redownload_btn_->setText(tr("download again"));
  install_btn_->setText(tr("安装"));

  // Starts in the offer state: the notes with "yes" and "no", while progress, retry and install
  // stay hidden until a download begins or fails.
  progress_label_->hide();
  progress_bar_->hide();
  redownload_btn_->hide();
  install_btn_->hide();
  progress_bar_->setRange(0, 101);
  progress_bar_->setTextVisible(false);
  progress_bar_->setValue(0);

  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  // The downloader writes file_name_ plus ".dl" and renames it to file_name_ only after every
  // check passes; exec() and onInstallBtnClicked use the same path.
  file_name_ = QString::fromStdString(ptt::app_paths().runtime_file(kInstallerName));
  // It has no Qt parent: the unique_ptr owns it, and its destructor aborts a reply still running
  // when the dialog goes.
  downloader_ = std::make_unique<DownloadHttpHandle>();

  connect(close_btn_, &QPushButton::clicked, this, &UpdateView::closeSlot);
  connect(yes_btn_, &QPushButton::clicked, this, &UpdateView::onUpdateBtnClicked);
  connect(no_btn_, &QPushButton::clicked, this, &UpdateView::onCancelBtnClicked);
  connect(install_btn_, &QPushButton::clicked, this, &UpdateView::onInstallBtnClicked);
  connect(redownload_btn_, &QPushButton::clicked, this, &UpdateView::onRedownloadBtnClicked);
  connect(downloader_.get(), &DownloadHttpHandle::sgDownloadProgress, this, &UpdateView::slotDownLoadProcess);
  connect(downloader_.get(), &DownloadHttpHandle::sgError, this, &UpdateView::slotDownLoadError);
  // A successful download starts the installer at once, without a click on install_btn_.
  connect(downloader_.get(), &DownloadHttpHandle::httpFinished, this, &UpdateView::onInstallBtnClicked);
}

UpdateView::~UpdateView() = default;

void UpdateView::set_expected_sha256(const QString& hex) { downloader_->set_expected_sha256(hex); }

int UpdateView::exec() {
  // QFile::remove returns true only when a file was there and got removed, so the line is logged
  // only for a leftover installer; QDialog::exec's own result is dropped in favour of
  // result_code_.
  if (QFile::remove(file_name_)) LOG_INFO << "file is exist, " << file_name_.toStdString();
  QDialog::exec();
  return result_code_;
}

void UpdateView::onUpdateBtnClicked() {
  PTT_DCHECK(QThread::currentThread() == thread());
  if (downloader_->is_running()) return;  // one download at a time: both would write one file
  LOG_INFO << "UpdateDialog::onUpdateBtnClicked().";
  progress_bar_->setValue(0);
  progress_label_->show();
  progress_bar_->show();
  yes_btn_->hide();
  description_->hide();
  // After a failure the retry button is visible, so it is disabled while this call's nested loop
  // runs, on top of the is_running() guard above.
  redownload_btn_->setEnabled(false);
  // Blocks here in the downloader's event loop; progress arrives through slotDownLoadProcess
  // meanwhile, and on success onInstallBtnClicked runs before this call returns.
  const QByteArray result = downloader_->GetDownLoadUrl(app_url_, file_name_);
  redownload_btn_->setEnabled(true);
  // Every failure leaves the result empty, while a success ends in the 7-byte mark. Failures
  // already reported through sgError are shown again with the same text; the downloader's early
  // returns emit nothing, so this is their only report.
  if (result.size() < 2) slotDownLoadError();
}

void UpdateView::onRedownloadBtnClicked() { onUpdateBtnClicked(); }

void UpdateView::slotDownLoadProcess(float data) {
  LOG_INFO << "slotDownLoadProcess() " << data;
  // -1 stands for an answer announcing 0 bytes, which carries no installer.
  if (data == -1.0f) {
    slotDownLoadError();
    return;
  }
  // Example: 3,000,000 of 12,000,000 bytes arrives as 0.25 and shows "Download progress:  25%";
  // qBound keeps the bar within 0..100.
  const int percent = whole_percent(data);
  progress_label_->setText(tr("Download progress:  %1%").arg(percent));
  progress_bar_->setValue(qBound(0, percent, 100));
}

void UpdateView::slotDownLoadError() {
  LOG_ERROR << "Download failed";
  _show_failed(tr("Network error, download failed!"));
}

// The failed state resets and hides the bar, offers the retry button and reuses the progress label
// for the message; the notes and "yes" stay hidden from the download before it.
void UpdateView::_show_failed(const QString& text) {
  progress_bar_->setValue(0);
  progress_bar_->hide();
  redownload_btn_->show();
  progress_label_->setText(text);
  progress_label_->show();
}

void UpdateView::onInstallBtnClicked() {
  PTT_DCHECK(QThread::currentThread() == thread());
  LOG_INFO << "UpdateDialog::onInstallBtnClicked()....";
  result_code_ = 0;
  // A bare name would be looked up in PATH, and a download has no run bit: start the file by
  // its full path, detached, so it outlives this program.
  const QFileInfo installer(file_name_);
  const QString path = installer.absoluteFilePath();
  QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
  qint64 pid = 0;
  // Runs with the installer's folder as working directory; on failure the dialog stays open in the
  // failed state so the user can download again.
  if (!QProcess::startDetached(path, QStringList(), installer.absolutePath(), &pid)) {
    LOG_ERROR << "UpdateDialog: cannot start the installer " << path.toStdString();
    _show_failed(tr("The installer could not be started!"));
    return;
  }
  LOG_INFO << "UpdateDialog: installer started, pid " << pid;
  // quit() asks the application's event loop to end. close() goes through reject(), where, when
  // reached from httpFinished, is_running() is still true but the finished reply no longer runs,
  // so nothing is aborted.
  QCoreApplication::quit();
  close();
}

void UpdateView::reject() {
  // Every way of closing (the buttons, Escape, the window system) comes here: a download still
  // running is stopped, so nothing gets installed after the user declined.
  if (downloader_->is_running()) downloader_->abort();
  // An abort above reports through OnError and sgError like any other failure; QDialog::reject
  // then hides the dialog and ends exec().
  QDialog::reject();
}

void UpdateView::closeSlot() {
  // result_code_ is 0 on every path, so exec() returns 0 whether the user closed, declined or
  // installed.
  result_code_ = 0;
  close();
}

void UpdateView::onCancelBtnClicked() {
  LOG_INFO << "UpdateDialog::onCancelBtnClicked()";
  result_code_ = 0;
  close();
}

void UpdateView::mousePressEvent(QMouseEvent* event) {
  // Dragging starts only for a left press inside content_frame_'s area. Example: a window at (300,
  // 200) pressed at global (350, 215) keeps offset (50, 15); a move to (400, 300) then places the
  // window at (350, 285).
  if (event->button() == Qt::LeftButton && QRect(QPoint(0, 0), content_frame_->size()).contains(event->pos())) {
    drag_offset_ = event->globalPos() - frameGeometry().topLeft();
    event->accept();
    dragging_ = true;
  }
  QDialog::mousePressEvent(event);
}

void UpdateView::mouseMoveEvent(QMouseEvent* event) {
  // Moves only while a drag started in mousePressEvent and some button is still down.
  if (dragging_ && event->buttons() != Qt::NoButton) {
    move(event->globalPos() - drag_offset_);
    event->accept();
  }
  QDialog::mouseMoveEvent(event);
}

void UpdateView::mouseReleaseEvent(QMouseEvent* event) {
  // Any release ends the drag, whichever button it was.
  dragging_ = false;
  QDialog::mouseReleaseEvent(event);
}
