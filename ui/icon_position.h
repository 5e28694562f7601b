#pragma once
// Where the minimised form draws its icon: centred in the client area.

struct IconOrigin {
  int x;
  int y;
};

// ((client - icon + 1) / 2) on each axis, in signed arithmetic that truncates
// toward zero, so a client narrower than the icon gives a small negative
// offset (28 wide, 32 icon: -1).
IconOrigin MinimisedIconOrigin(int client_width, int client_height,
                               int icon_width, int icon_height);
