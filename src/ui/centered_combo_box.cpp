// The closed combo box: the control as the style draws it, the label centred over the frame.
#include "ui/centered_combo_box.h"

#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace ptt {

CenteredComboBox::CenteredComboBox(QWidget* parent) : QComboBox(parent) {}

void CenteredComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox combo;
  initStyleOption(&combo);
  painter.drawComplexControl(QStyle::CC_ComboBox, combo);
  if (isEditable()) {
    painter.drawControl(QStyle::CE_ComboBoxLabel, combo);
    return;
  }
  // A push-button label centres its text and icon in the rectangle it is given.
  QStyleOptionButton label;
  label.initFrom(this);
  label.rect = combo.rect;
  label.text = combo.currentText;
  label.icon = combo.currentIcon;
  label.iconSize = combo.iconSize;
  painter.drawControl(QStyle::CE_PushButtonLabel, label);
}

}  // namespace ptt
