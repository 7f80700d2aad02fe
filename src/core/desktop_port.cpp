/*
 * Defines the one shared port; constinit rejects any run-time initialiser.
 */
#include "core/desktop_port.hpp"

constinit DesktopPort desktopPort;
