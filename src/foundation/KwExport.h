#pragma once
// Marks the few symbols that leave the product library. Everything else is built with hidden
// visibility so that it can never replace a symbol of the host process.
#define KW_EXPORT __attribute__((visibility("default")))
