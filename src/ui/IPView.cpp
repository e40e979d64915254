// IpView: construction in a fixed order, server selection, the address-list request with its
// repeating time-out warning, and the update check.
#include "ui/IPView.h"

#include <QCoreApplication>
#include <QIcon>
#include <QListView>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <ctime>

#include "base/app_paths.h"
#include "base/config/ptt_config.h"
#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "ui/mainwindown.h"
#include "ui/shell_resources.h"
#include "ui/update/UpdateView.h"
#include "ui/update_answer.h"
#include "ui_IPView.h"

namespace {

// Uses the same translation context as the generated form, so the title and the warning texts come
// from the form's translation entries.
QString form_tr(const char* text) { return QCoreApplication::translate("Form", text); }

}  // namespace

IpView::IpView(QWidget* parent) : QWidget(parent) {
  // The configuration is loaded before anything reads it: logging, the debug flag, the saved
  // server index and the row choice all come from it. The debug flag must also be set before
  // rows() below asks for it.
  ptt::PttConfig& config = ptt::PttConfig::instance();
  config.load();
  ptt::init_app_logging(config.enable_log != 0);
  LOG_INFO << "logger init";
  ptt::set_debug_flag(config.debug_mode != 0);
  ptt::init_shell_resources();

  timer_ = new QTimer(this);
  ui_ = new Ui::Form;
  ui_->setupUi(this);  // texts through translation with the context "Form"; slots by name

  ui_->pushButton->setStyleSheet(QStringLiteral("background-color:#59b1ff"));
  QPalette white_text = ui_->pushButton->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    white_text.setColor(group, QPalette::ButtonText, Qt::white);
  }
  ui_->pushButton->setPalette(white_text);
  ui_->update_btn->setPalette(white_text);
  setWindowIcon(QIcon(QStringLiteral(":/left.png")));
  setWindowTitle(form_tr(kTitle));
  setStyleSheet(QStringLiteral("QWidget{border-radius:5px}"));

  multi_group_ = ptt::is_multi_group_edition();
  servers_ = ptt::ServerTable::load(ptt::ServerTable::file_path());
  // rows_ is filled before the first addItem, because that call already fires the index-changed
  // slot, which reads rows_[0].
  rows_ = servers_.rows(multi_group_, ptt::debug_flag());
  for (const ptt::ServerRow& row : rows_) server_names_ << row.name;
  ui_->comboBox->setMaxVisibleItems(4);
  auto* popup = new QListView(ui_->comboBox);
  popup->setMinimumWidth(380);
  ui_->comboBox->setView(popup);
  for (int i = 0; i < server_names_.size(); ++i) {
    // The first one selects index 0 and runs on_comboBox_currentIndexChanged(0).
    ui_->comboBox->addItem(server_names_[i]);
    ui_->comboBox->setItemData(i, static_cast<int>(Qt::AlignCenter), Qt::TextAlignmentRole);
  }
  const int last = config.last_server_idx;
  // A saved index outside the rows falls back to 0. For example, 7 with six rows, or -1 saved from
  // an empty list, both select row 0.
  ui_->comboBox->setCurrentIndex(last >= 0 && last < server_names_.size() ? last : 0);

  ui_->update_btn->setStyleSheet(QStringLiteral("background-color:#59b1ff"));
  ui_->update_btn->hide();
  ui_->label_version_new->hide();
  // These positions hold while no update is offered; replyHttp_update moves the version labels up
  // when it shows the update button.
  ui_->label_version_new->setGeometry(486, 405, 90, 40);
  ui_->update_btn->setGeometry(583, 410, 58, 35);
  ui_->label_version->setGeometry(490, 405, 80, 40);
  ui_->version_num->setGeometry(570, 405, 60, 40);

  list_manager_ = new QNetworkAccessManager(this);
  update_manager_ = new QNetworkAccessManager(this);
  connect(list_manager_, &QNetworkAccessManager::finished, this, &IpView::replyHttpFinished);
  connect(update_manager_, &QNetworkAccessManager::finished, this, &IpView::replyHttp_update);
  connect(timer_, &QTimer::timeout, this, &IpView::HttpTimeOut);

  // Runs last: it needs update_manager_ connected and both servers_ and multi_group_ set.
  verson_update();
}

IpView::~IpView() { delete ui_; }

void IpView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(rect(), QPixmap(QStringLiteral(":/ip.png")));
}

void IpView::on_comboBox_currentIndexChanged(int index) {
  PTT_DCHECK(QThread::currentThread() == thread());
  // An index outside the rows, such as -1 when the box has no current item, leaves ip_ and url_ as
  // they were.
  if (index < 0 || index >= rows_.size()) {
    LOG_ERROR << "IpView: on_comboBox_currentIndexChanged, index=" << index << " is out of range";
    return;
  }
  ip_.clear();
  url_.clear();
  const ptt::ServerRow& row = rows_[index];
  ip_ = row.address;
  url_ = ptt::console_url(row);
  LOG_INFO << "IpView: select server ip_name=" << row.name.toStdString() << ", ip=" << ip_.toStdString()
           << ", url=" << url_.toStdString();
}

void IpView::on_pushButton_clicked() {
  PTT_DCHECK(QThread::currentThread() == thread());
  // The button stays disabled until a warning box is closed; a successful list closes this window
  // instead.
  ui_->pushButton->setEnabled(false);
  // Stopping before starting restarts the count from zero for this request.
  timer_->stop();
  timer_->start(request_timeout_ms_);
  const int index = ui_->comboBox->currentIndex();
  const QString url = index >= 0 && index < rows_.size() ? ptt::address_list_url(rows_[index])
                                                         : QString();
  list_manager_->get(QNetworkRequest(QUrl(url)));
  LOG_INFO << "IpView: click url: " << url.toStdString();
  ptt::PttConfig& config = ptt::PttConfig::instance();
  // Saved even when index is -1; the constructor's range check turns that into row 0 at the next
  // start.
  config.last_server_idx = index;
  config.save();
}

void IpView::replyHttpFinished(QNetworkReply* reply) {
  PTT_DCHECK(QThread::currentThread() == thread());
  // Queued deletion on every path, including the early returns; the reply stays readable for the
  // rest of this slot.
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    // This return leaves the timer running, so the warning keeps repeating until a box is closed.
    LOG_ERROR << " replyHttpFinished error";
    return;
  }
  const QString body = QString::fromUtf8(reply->readAll());
  LOG_INFO << "IpView: ip_list : " << body.toStdString();
  if (main_window_opened_) {
    // A list from an earlier click: one console per run.
    LOG_WARN << "IpView: the console is already open, address list ignored";
    return;
  }
  // KeepEmptyParts keeps every position: "a;;b" gives three entries, and the empty middle one can
  // be picked.
  const QStringList entries = body.split(QLatin1Char(';'), Qt::KeepEmptyParts);
  const QString picked = ptt::pick_address(entries, static_cast<unsigned>(std::time(nullptr)));
  // Stopped here so that no warning box appears once the main window is opening.
  timer_->stop();
  main_window_opened_ = true;
  main_window_ = new mainwindown(url_, picked);
  // The main window is shown before close(), so a visible top-level window remains when this one
  // closes.
  main_window_->show();
  close();
}

void IpView::HttpTimeOut() {
  PTT_DCHECK(QThread::currentThread() == thread());
  // The box does not block this slot: a repeating timer is never re-entered while its slot
  // runs, so a box with its own event loop would stop the repetition. Each time-out while the
  // request stays unanswered adds a box; closing any of them stops the timer.
  auto* box = new QMessageBox(QMessageBox::Warning, form_tr("IP"), form_tr("Wrong ip or network error!!!!"),
                              QMessageBox::Ok, this);
  // Each time-out creates a new box, so each one frees itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Closing any one box stops the repetition and allows a new request; other boxes stay open until
  // they are closed too.
  connect(box, &QMessageBox::finished, this, [this] {
    timer_->stop();
    ui_->pushButton->setEnabled(true);
  });
  box->open();
}

void IpView::verson_update() {
  const QString version = QString::fromStdString(ptt::PttConfig::instance().version_code);
  LOG_INFO << "Version code from config: " << version.toStdString();
  ui_->version_num->setText(version);
  // The update host or URL comes from the same edition as the server rows.
  const QString url = ptt::update_check_url(servers_.edition(multi_group_), version,
                                            QString::fromLatin1(kPlatformName));
  update_manager_->get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
}

void IpView::replyHttp_update(QNetworkReply* reply) {
  PTT_DCHECK(QThread::currentThread() == thread());
  reply->deleteLater();
  // Network errors leave the update button hidden, as do broken answers and answers offering
  // nothing.
  if (reply->error() != QNetworkReply::NoError) return;
  const ptt::UpdateAnswer answer = ptt::parse_update_answer(reply->readAll());
  if (answer.kind == ptt::UpdateAnswer::Kind::kBroken) {
    LOG_INFO << "thr url is error!";
    return;
  }
  if (answer.kind == ptt::UpdateAnswer::Kind::kNone) return;
  // Only fields present in the answer replace the stored values; a field missing from the answer
  // keeps the earlier value.
  if (answer.has_app_url) app_url_ = answer.app_url;
  if (answer.has_update_point) update_point_ = answer.update_point;
  if (answer.has_version_code) version_code_ = answer.version_code;
  if (answer.has_sha256) sha256_ = answer.sha256;
  ui_->update_btn->show();
  ui_->label_version_new->show();
  // The version labels move up from y=405 to y=365, clearing the bottom row for the new-version
  // label and the button.
  ui_->label_version->setGeometry(490, 365, 80, 40);
  ui_->version_num->setGeometry(580, 365, 60, 40);
  if (answer.force) {
    LOG_INFO << "app update";
    // click() runs on_update_btn_clicked at once, so this slot blocks until the update dialog's
    // exec() returns.
    ui_->update_btn->click();
  }
}

void IpView::on_update_btn_clicked() {
  PTT_DCHECK(QThread::currentThread() == thread());
  // The dialog has no parent and lives on the stack. exec() runs its own event loop, so this
  // window's other slots can still run while it is open.
  UpdateView dialog(update_point_, nullptr);
  dialog.setAppUrl(app_url_);
  dialog.set_expected_sha256(sha256_);
  dialog.exec();
  LOG_INFO << "LoginDialog::updateCheck() quit";
}

namespace ptt {

QString pick_address(const QStringList& entries, unsigned seed) {
  if (entries.isEmpty()) return QString();
  // Example: with three entries and rand() returning 7, 7 % 3 = 1 picks the second entry. The same
  // seed always gives the same pick, so lists answered within one second pick the same position.
  std::srand(seed);
  return entries.at(std::rand() % entries.size());
}

}  // namespace ptt
