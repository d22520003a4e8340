/*
 * Leaves the GenJsonData step empty, so calling it changes nothing.
 */
#include "kivrel/link/kivrel.h"

void Kivrel::GenJsonData() {}
