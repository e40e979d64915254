// DownloadHttpHandle: the installer download into a ".dl" file, its progress and its outcome.
#include "ui/update/DownloadHttpHandle.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>

#include "base/log_inner/logger_inner.h"

namespace {

constexpr const char* kPartSuffix = ".dl";

}  // namespace

DownloadHttpHandle::DownloadHttpHandle(QObject* parent)
    : QObject(parent), manager_(new QNetworkAccessManager(this)) {
  connect(manager_, &QNetworkAccessManager::finished, this, &DownloadHttpHandle::OnHttpFinished);
}

// Disconnecting first keeps abort() from reaching OnError, which would exit the loop and emit
// sgError from an object being destroyed; the reply is then deleted at once.
DownloadHttpHandle::~DownloadHttpHandle() {
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
    delete reply_.data();
  }
}

// Each call resets its state, so one handle can serve a retry, and returns only after
// OnHttpFinished or OnError exits loop_, while other events keep flowing meanwhile. The early
// returns (bad URL, other scheme, file not creatable) emit no signal, so the empty result is the
// caller's only sign of those failures.
QByteArray DownloadHttpHandle::GetDownLoadUrl(const QString& url, const QString& savePath) {
  LOG_INFO << "DownloadHttpHandle::startRequest url = " << url.toStdString();
  stop_ = false;
  result_.clear();
  written_ = 0;
  total_ = -1;
  const QUrl parsed(url, QUrl::TolerantMode);
  if (!parsed.isValid()) return result_;
  // The answer names the URL; local files and other schemes are not fetched and run.
  if (parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https")) {
    LOG_ERROR << "DownloadHttpHandle: not an http(s) URL: " << url.toStdString();
    return result_;
  }
  file_.setFileName(savePath + QLatin1String(kPartSuffix));
  if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    LOG_ERROR << "DownloadHttpHandle: cannot create " << file_.fileName().toStdString() << ": "
              << file_.errorString().toStdString();
    return result_;
  }
  request_ = std::make_unique<QNetworkRequest>(parsed);
  reply_ = manager_->get(*request_);
  connect(reply_.data(), &QNetworkReply::errorOccurred, this, &DownloadHttpHandle::OnError);
  connect(reply_.data(), &QNetworkReply::downloadProgress, this, &DownloadHttpHandle::OnDownloadProgress);
  running_ = true;
  loop_.exec();
  running_ = false;
  file_.close();
  delete reply_.data();
  request_.reset();
  return result_;
}

// Only a reply still in flight is aborted; Qt reports that through OnError, which removes the
// partial file and emits sgError.
void DownloadHttpHandle::abort() {
  if (running_ && reply_ && reply_->isRunning()) reply_->abort();
}

// Reads at most `limit` bytes, so the file never runs ahead of the count the server reported, and
// flushes each chunk so the file's length keeps pace with written_.
bool DownloadHttpHandle::_write_available(qint64 limit) {
  if (!reply_ || limit <= 0) return true;
  const QByteArray bytes = reply_->read(limit);
  if (bytes.isEmpty()) return true;
  if (file_.write(bytes) != bytes.size() || !file_.flush()) return false;
  written_ += bytes.size();
  return true;
}

void DownloadHttpHandle::_fail(const char* why) {
  LOG_ERROR << "DownloadHttpHandle: " << why << " " << file_.fileName().toStdString() << ": "
            << file_.errorString().toStdString();
  if (reply_) reply_->abort();  // continues in OnError
}

void DownloadHttpHandle::OnDownloadProgress(qint64 readyBytes, qint64 totalBytes) {
  LOG_INFO << "DownloadHttpHandle::OnDownloadProgress readyBytes =" << readyBytes << "  totalBytes = "
           << totalBytes;
  if (stop_) return;
  // Counts what was written, not what was announced, so a short read is taken up next time.
  total_ = totalBytes;
  // Example: readyBytes 5000 with written_ 4096 asks for up to 904 bytes; if only 600 are
  // buffered, written_ becomes 4696 and the next report asks for the rest of the gap.
  if (!_write_available(readyBytes - written_)) {
    _fail("cannot write");
    return;
  }
  // An announced size of 0 counts as no installer: stop_ makes later progress and finished
  // callbacks skip their work, and the -1 tells the dialog to show a failure.
  if (totalBytes == 0) {
    stop_ = true;
    Q_EMIT sgDownloadProgress(-1.0f);
  } else if (totalBytes > 0) {
    // An unknown size (-1) gives no fraction rather than the byte count as one.
    Q_EMIT sgDownloadProgress(static_cast<float>(readyBytes) /
                              static_cast<float>(std::max<qint64>(totalBytes, 1)));
  }
}

// Clearing the result and setting stop_ leaves a later finished callback only closing the file, so
// a failed download is never renamed or reported as a success.
void DownloadHttpHandle::OnError(QNetworkReply::NetworkError code) {
  LOG_ERROR << "DownloadHttpHandle::OnError.. " << static_cast<int>(code) << " "
            << (reply_ ? reply_->errorString().toStdString() : std::string());
  result_.clear();
  loop_.exit();
  file_.close();
  file_.remove();
  stop_ = true;
  Q_EMIT sgError();
}

// Hashes the closed .dl file through a second, read-only QFile; toHex gives lower case, matching
// the setter's toLower, so letter case never causes a mismatch.
bool DownloadHttpHandle::_matches_expected_sha256() {
  if (expected_sha256_.isEmpty()) return true;
  QFile file(file_.fileName());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
    LOG_ERROR << "DownloadHttpHandle: cannot read " << file.fileName().toStdString() << " to check it";
    return false;
  }
  const QString actual = QString::fromLatin1(hash.result().toHex());
  if (actual == expected_sha256_) return true;
  LOG_ERROR << "DownloadHttpHandle: sha256 of " << file.fileName().toStdString() << " is " << actual.toStdString()
            << ", expected " << expected_sha256_.toStdString();
  return false;
}

void DownloadHttpHandle::OnHttpFinished(QNetworkReply* reply) {
  LOG_ERROR << "DownloadHttpHandle::OnHttpFinished";
  reply->deleteLater();
  if (reply != reply_) return;  // one from an attempt that has already ended
  loop_.exit();
  if (stop_) {
    file_.close();
    return;
  }
  // Whatever arrived after the last progress report belongs in the file as well.
  const QByteArray rest = reply->readAll();
  // result_ holds only these trailing bytes, plus the mark on success; the installer itself is in
  // the file.
  result_.append(rest);
  const bool written = rest.isEmpty() || file_.write(rest) == rest.size();
  if (written) written_ += rest.size();
  file_.close();
  const QString part_name = file_.fileName();
  QString final_name = part_name;
  final_name.remove(QLatin1String(kPartSuffix));
  const char* failure = nullptr;
  // Checks run in order and the first failure wins: total_ 12,000,000 with written_ 11,500,000
  // fails as incomplete before any hash is taken, and with no announced size (-1) the length check
  // is skipped.
  if (!written) {
    failure = "cannot write";
  } else if (total_ > 0 && written_ != total_) {
    // A connection closed early can end the reply without an error.
    failure = "incomplete download, removed";
  } else if (!_matches_expected_sha256()) {
    failure = "checksum mismatch, removed";
  } else {
    // rename() does not replace: an installer left from a failed start goes first.
    if (QFile::exists(final_name)) QFile::remove(final_name);
    if (!QFile::rename(part_name, final_name)) failure = "cannot rename";
  }
  if (failure != nullptr) {
    LOG_ERROR << "DownloadHttpHandle: " << failure << " " << part_name.toStdString();
    QFile::remove(part_name);
    result_.clear();
    stop_ = true;
    Q_EMIT sgError();
    return;
  }
  // The dialog starts the installer from httpFinished through a direct call, so that happens
  // before GetDownLoadUrl has returned to it.
  result_.append(kSuccessMark);
  Q_EMIT httpFinished();
}
