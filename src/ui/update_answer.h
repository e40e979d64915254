// The update service's answer to the selection window's check, read into plain values.
// Thread: any (pure).
#pragma once

#include <QByteArray>
#include <QString>

namespace ptt {

struct UpdateAnswer {
  enum class Kind {
    kBroken,  // no "data" in a top-level object (or "data" of no usable kind)
    kNone,    // "data" is null: no update
    kOffer,   // "data" is an object: an update is offered
  };
  Kind kind = Kind::kBroken;
  // Each is set only when "data" holds it as a string; an unset one leaves the stored value.
  bool has_app_url = false;
  QString app_url;
  bool has_update_point = false;
  QString update_point;
  bool has_version_code = false;
  QString version_code;
  bool has_sha256 = false;
  QString sha256;
  // "isForce" is the JSON number 1 (a string never forces, whatever its text).
  bool force = false;
};

UpdateAnswer parse_update_answer(const QByteArray& body);

}  // namespace ptt
