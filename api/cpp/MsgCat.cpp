// The catalogue texts are inline constants defined in the header, so every
// translation unit that reads one initialises it before its own static
// objects. This unit only makes sure the header stands on its own.
#include "info/MsgCat"
