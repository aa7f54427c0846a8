#include "net/KwClntCertStore.h"

void cccInitCache() {}
void cccFreeCache() {}
