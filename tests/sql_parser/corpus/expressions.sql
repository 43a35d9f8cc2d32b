-- Stored expression texts (DEFAULT, CHECK, GENERATED, index keys, partial
-- index predicates, trigger conditions): each parses as one expression.
a > 0
a * 2 + 1
lower(b)
(b + 1)
a COLLATE NOCASE
CURRENT_TIMESTAMP
'x'
-1
status IN ('a', 'b') AND deleted_at IS NULL
old.a <> new.a
j @> '{"a":1}'::jsonb
v <-> '[1,2,3]'::VECTOR(3)
coalesce(a, b, 0)
CASE WHEN a > 0 THEN 'p' ELSE 'n' END
t.a > 0 AND b = $1
