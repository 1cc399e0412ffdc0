// placeholder
#include "reporttestsupport.h"
