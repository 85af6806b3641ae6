#ifndef TOLV_TESTS_PROPERTYUTIL_CINTERFACE_H_
#define TOLV_TESTS_PROPERTYUTIL_CINTERFACE_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Loads, looks up, enumerates and trims through the C interface; returns the number of failures. */
int propertyutilFromC(void);
/* Holds every borrowed lookup result in a UTILString or char*; returns the number of failures. */
int borrowedResultsFromC(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLV_TESTS_PROPERTYUTIL_CINTERFACE_H_ */
