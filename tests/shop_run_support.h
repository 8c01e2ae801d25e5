#include "support_shop.h"  // the old name, until every test includes support_shop.h
