// A combo box whose closed face shows the current entry centred, as a push button shows its
// label. Thread: GUI thread.
#pragma once

#include <QComboBox>

namespace ptt {

class CenteredComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit CenteredComboBox(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace ptt
