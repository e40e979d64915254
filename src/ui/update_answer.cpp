// Update answer rules: "data" absent, null or an object; string fields; "isForce" as number 1.
#include "ui/update_answer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace ptt {
namespace {

void take_text(const QJsonObject& data, const char* key, bool* has, QString* out) {
  const QJsonValue value = data.value(QLatin1String(key));
  if (!value.isString()) return;
  *has = true;
  *out = value.toString();
}

}  // namespace

UpdateAnswer parse_update_answer(const QByteArray& body) {
  UpdateAnswer answer;
  const QJsonObject root = QJsonDocument::fromJson(body).object();  // empty unless an object
  const QJsonValue data = root.value(QLatin1String("data"));
  if (data.isNull()) {
    answer.kind = UpdateAnswer::Kind::kNone;
    return answer;
  }
  // Anything but an object would offer an update without an installer.
  if (!data.isObject()) return answer;
  answer.kind = UpdateAnswer::Kind::kOffer;
  const QJsonObject fields = data.toObject();
  take_text(fields, "appUrl", &answer.has_app_url, &answer.app_url);
  take_text(fields, "updatePoint", &answer.has_update_point, &answer.update_point);
  take_text(fields, "versionCode", &answer.has_version_code, &answer.version_code);
  take_text(fields, "sha256", &answer.has_sha256, &answer.sha256);
  const QJsonValue force = fields.value(QLatin1String("isForce"));
  answer.force = force.isDouble() && force.toDouble() == 1.0;
  return answer;
}

}  // namespace ptt
