-- The tables tolv-servlet declares on every start: the two tables of the
-- job-monitoring client tolv-job. Every value the client writes is a quoted
-- text (or NULL), so every column is TEXT and keeps the value exactly.
-- A table file given with --tables uses the same form; the column list inside
-- the parentheses is the form of a registration's "tableDesc".

-- One row when a job starts (endTime, tStat and retCode NULL), one when it ends.
CREATE TABLE quibJobExOutStandardInfo (
    quibDatabaseHost TEXT,
    quibDatabaseName TEXT,
    quibJobId TEXT,
    hostName TEXT,
    execPath TEXT,
    execUser TEXT,
    startTime TEXT,
    endTime TEXT,
    tStat TEXT,
    retCode TEXT,
    updateTime TEXT
);

-- The job's messages: comments and counter values.
CREATE TABLE quibJobExOutMessage (
    quibDatabaseHost TEXT,
    quibDatabaseName TEXT,
    quibJobId TEXT,
    kind TEXT,
    name TEXT,
    value TEXT,
    updateTime TEXT
);
