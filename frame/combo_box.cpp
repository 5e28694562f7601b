#include "frame/combo_box.h"

int CComboBox::GetLBText(int index, char* buffer, int size) const {
  if (size <= 0) return CB_ERR;
  buffer[0] = '\0';
  const int length = Send(CB_GETLBTEXTLEN, index, 0);
  if (length == CB_ERR || length >= size) return CB_ERR;
  return Send(CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(buffer));
}
