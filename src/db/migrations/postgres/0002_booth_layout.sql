-- Where a profession's booth stands in the hub; all NULL means not placed.
ALTER TABLE professions ADD COLUMN booth_x DOUBLE PRECISION;
ALTER TABLE professions ADD COLUMN booth_y DOUBLE PRECISION;
ALTER TABLE professions ADD COLUMN booth_z DOUBLE PRECISION;
ALTER TABLE professions ADD COLUMN booth_rot_y DOUBLE PRECISION;
ALTER TABLE professions ADD COLUMN booth_avatar_id TEXT;
