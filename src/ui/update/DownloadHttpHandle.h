// DownloadHttpHandle: downloads the installer into "<savePath>.dl" while reporting progress, and
// renames it to savePath once complete (and, when a SHA-256 is expected, matching).
//
// Thread: GUI thread. GetDownLoadUrl blocks its caller in a local event loop until the download
// has ended; progress and outcome reach the caller through the signals meanwhile.
// Owns: the network manager (child), the running reply and request, the output file.
// A download has no time limit; abort() ends one as failed.
#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QNetworkAccessManager;
class QNetworkRequest;

class DownloadHttpHandle : public QObject {
  Q_OBJECT

 public:
  // Appended to the result bytes of a complete download.
  static constexpr const char* kSuccessMark = "seccess";

  explicit DownloadHttpHandle(QObject* parent = nullptr);
  ~DownloadHttpHandle() override;

  // Returns the result bytes: empty after a failure, ending in "seccess" after a success.
  // Only http and https URLs are fetched.
  QByteArray GetDownLoadUrl(const QString& url, const QString& savePath);

  // Lower- or upper-case hex of the SHA-256 the file must have; empty: not checked.
  void set_expected_sha256(const QString& hex) { expected_sha256_ = hex.trimmed().toLower(); }
  bool is_running() const { return running_; }
  // Ends a running download as a failure (partial file removed, sgError emitted).
  void abort();

 Q_SIGNALS:
  void httpFinished();
  void sgError();
  // The fraction done, or -1.0 for an answer that announces 0 bytes.
  void sgDownloadProgress(float fProcess);

 public Q_SLOTS:
  void OnDownloadProgress(qint64 readyBytes, qint64 totalBytes);
  void OnHttpFinished(QNetworkReply* reply);
  void OnError(QNetworkReply::NetworkError code);

 private:
  // Appends what the reply holds, up to `limit` bytes; false when the file refused them.
  bool _write_available(qint64 limit);
  bool _matches_expected_sha256();
  void _fail(const char* why);

  QNetworkAccessManager* manager_ = nullptr;
  QPointer<QNetworkReply> reply_;
  std::unique_ptr<QNetworkRequest> request_;
  QEventLoop loop_;
  QByteArray result_;
  QFile file_;
  qint64 written_ = 0;
  qint64 total_ = -1;  // as last announced by the server; -1 when unknown
  bool stop_ = false;
  bool running_ = false;
  QString expected_sha256_;
};
