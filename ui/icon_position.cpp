#include "ui/icon_position.h"

IconOrigin MinimisedIconOrigin(int client_width, int client_height,
                               int icon_width, int icon_height) {
  return IconOrigin{(client_width - icon_width + 1) / 2,
                    (client_height - icon_height + 1) / 2};
}
