#include "app/run.h"

int main() { ravo::app::run(); }
