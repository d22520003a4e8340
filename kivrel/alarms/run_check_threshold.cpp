#include "kivrel/link/kivrel.h"

void Kivrel::RunCheckThreshold() {}
