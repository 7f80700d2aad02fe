/*
 * Hands run the arguments after the program name, none when argc is 0.
 */
#include <string>
#include <vector>

#include "startup/startup.hpp"

int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
