/*
 * Runs the app, allowing automation only when --automation is passed.
 */
#include "app/run.h"

int main(int argc, char** argv) { ravo::app::run(ravo::app::automation_requested(argc, argv)); }
