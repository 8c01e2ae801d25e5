#include "support_push.h"  // the old name, until every test includes support_push.h
