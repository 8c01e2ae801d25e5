#include "support_push.h"  // the old name (support_push.h holds support_shop.h), until every test includes them
