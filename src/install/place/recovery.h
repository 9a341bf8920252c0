#pragma once

#include "install/place/location.h"

#include <QString>

// Repairs what an interrupted installation left, for a caller holding the base folder's
// lock, never losing a complete game (an application with a readable record): when the game
// folder is missing, empty or an incomplete game of ours, a complete ".Boiskor-old" (or else
// ".Boiskor-new") takes its place. The staging folder and an incomplete new folder go; the
// old and new folders go only once a complete game stands in the game folder. Links at the
// working folders' names are left alone. Returns a Polish notice for the player when a
// complete game had to stay aside because something not ours stands at the game's name.
QString lkRecoverFolders(const LKLocation& where);
