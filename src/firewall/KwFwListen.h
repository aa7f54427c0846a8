#pragma once
// The listening side of the firewall client: the hooks of the socket layer that publish every
// listening port of the process in "sSvcListenPorts", and what tests need of their state.

// Installs the listen and close hooks into the socket layer and arms them. Run once by the
// load-time set-up.
void kwfw_install_listen_hooks();

// The hooks themselves (installed by kwfw_install_listen_hooks, called by the socket layer before
// every listen and every close of a descriptor of the process).
void listenCB(int fd);
void closeCB(int fd);

// Forgets the registered ports and the cached "nNO_SVCPORTS_CHECKS" value; for tests only, with
// no socket listening through the hooks.
void kwfw_reset_listen_state_for_test();
