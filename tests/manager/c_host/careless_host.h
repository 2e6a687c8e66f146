/* Scenarios of a host that uses the C interface carelessly. */
#ifndef VELTRA_TEST_CARELESS_HOST_H
#define VELTRA_TEST_CARELESS_HOST_H

/* Runs the scenario of that name on the handle made for the data folder, and answers 1; 0 when
 * there is none of that name. A scenario that destroyed the handle leaves null in its place. */
int careless_scenario(const char* scenario, void** handle, const char* data);

#endif
