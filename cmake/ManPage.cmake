# Turns one scdoc page into roff, gzip -9n (no name or time in the header), as Debian wants it:
#   cmake -DSCDOC=… -DGZIP=… -DSOURCE=page.scd -DOUTPUT=page.1.gz -P ManPage.cmake
# A page with a table starts with the '\" t line, which tells man to run tbl: without it the
# table comes out as raw macros.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_VARIABLE roff COMMAND_ERROR_IS_FATAL ANY)
if(roff MATCHES "\n\\.TS")
  set(roff "'\\\" t\n${roff}")
endif()
file(WRITE ${OUTPUT}.roff "${roff}")
execute_process(COMMAND ${GZIP} -9n OUTPUT_FILE ${OUTPUT}.tmp INPUT_FILE ${OUTPUT}.roff COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${OUTPUT}.roff)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
