#pragma once
// Stand-in: the certificate cache comes with the certificate store.
void cccInitCache();
void cccFreeCache();
