.timer on
CREATE TABLE t(a); INSERT INTO t VALUES (replace(zeroblob(1000000), x'00', 'a'));
EXPLAIN SELECT max(length(upper(a)), length(upper(a)), length(upper(a))) FROM t;
