-- Holland code of a profession, e.g. {"code":"RIC"}.
ALTER TABLE professions ADD COLUMN riasec JSONB;
